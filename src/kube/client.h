#pragma once

// A Kubernetes API client over HTTPS (libcurl), built from a kubeconfig. Safe for
// concurrent use from many threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "kube/request_metrics.h"

namespace norvane::log {
class Logger;
}

namespace norvane::kube {

// application/merge-patch+json, application/strategic-merge-patch+json,
// application/json-patch+json (RFC 6902 operations, "test" among them)
enum class PatchType { kMerge, kStrategicMerge, kJson };

// True when the error (or a cause) is the API server's 409 Conflict.
bool IsConflict(const Error& error);

// A write that a client did not send because this host no longer leads: the work that made it
// belongs to a term of leadership that is over and ends without reporting a failure.
extern const Error errNotLeader;
inline bool IsNotLeader(const Error& error) { return error.Is(errNotLeader); }

// A request that a client ended, or never sent, because the signal it was bound to closed
// (see Client::CancelledBy).
extern const Error errCanceled;
inline bool IsCanceled(const Error& error) { return error.Is(errCanceled); }

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;

  // Raw REST calls; `path` starts with "/" and may carry a query. A non-2xx answer is an
  // Error with http_status() set and the server's Status message as its text. Each has the
  // client's deadline; running out of it is an error without an HTTP status.
  virtual Result<std::string> Get(std::string_view path) = 0;
  virtual Result<std::string> Patch(std::string_view path, PatchType type,
                                    std::string_view body) = 0;
  virtual Result<std::string> Put(std::string_view path, std::string_view body) = 0;
  // Creates an object in the collection at `path`; the answer is the object as stored. An
  // object of that name that exists already is a 409. Clients that never create objects may
  // keep this default, which fails.
  virtual Result<std::string> Post(std::string_view path, std::string_view body);

  // Streams a watch: calls `on_line` with every complete newline-delimited line as it
  // arrives, on the calling thread (it must not throw). Returns when the server ends the
  // stream (success), on a transport or HTTP error, or within about a second after `stop`
  // closes (success).
  virtual Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
                       const StopSignal& stop) = 0;

  // This client, with every request but a watch bound to `cancel`: once it closes, no request
  // and no retry of one is sent, and one in flight is aborted; such a request fails with
  // errCanceled. `cancel` must outlive the returned client, and this client must be owned by a
  // shared_ptr. This default checks `cancel` before each call only; clients that send requests
  // themselves abort them too.
  virtual std::shared_ptr<Client> CancelledBy(const StopSignal& cancel);

  // Typed operations used by the daemon.
  Result<std::string> GetNode(std::string_view name);  // the whole Node JSON
  Status PatchNode(std::string_view name, PatchType type, std::string_view patch);
  // The same, answering with the Node as the server stored it.
  Result<std::string> PatchNodeRead(std::string_view name, PatchType type, std::string_view patch);
  Status UpdateNode(std::string_view name, std::string_view node_json);
  Result<std::string> GetConfigMap(std::string_view ns, std::string_view name);  // whole JSON
};

// Loads the kubeconfig (current context; relative paths against its folder) and builds a
// client. Errors read as the cause, e.g. "open /x/admin.conf: No such file or directory".
Result<std::shared_ptr<Client>> NewClientFromKubeconfig(const std::string& path,
                                                        std::shared_ptr<Env> env);

// Builds the daemon's client from the kubeconfig at `kubeconfig_path`, every request but a
// watch bounded by `request_timeout`; logs and wraps failures as
// "failed to load config from path: %w" / "failed to create cs from config: %w". Every
// response is counted in `metrics`.
Result<std::shared_ptr<Client>> GetK8sClient(const log::Logger& logger,
                                             const std::string& kubeconfig_path,
                                             std::chrono::seconds request_timeout,
                                             std::shared_ptr<Env> env, ClientMetrics metrics = {});

}  // namespace norvane::kube
