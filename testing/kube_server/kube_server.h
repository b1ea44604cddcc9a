#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norvane::testing {

// One request as the Kubernetes test server received it.
struct KubeRequest {
  std::string method;
  std::string path;                                // decoded, without the query
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::chrono::steady_clock::time_point at;

  // The first value of a query parameter; empty when absent.
  std::string Param(const std::string& name) const;
};

// A fault answered to the next watch requests instead of a normal stream.
struct WatchFault {
  enum class Kind {
    kHttpStatus,   // an HTTP error with a Status body (e.g. 410 Gone, 500)
    kErrorEvent,   // HTTP 200, one ERROR event carrying a Status, then the end of the stream
    kGarbageLine,  // HTTP 200, a line that is not JSON, then the stream goes on normally
    kEmptyStream   // HTTP 200 and the stream ends at once
  };
  Kind kind = Kind::kHttpStatus;
  int code = 500;
  std::string message = "injected watch failure";
};

// A Kubernetes API server for tests, on 127.0.0.1 (a free port), plain HTTP. It keeps
// Nodes (cluster-scoped), Secrets and ConfigMaps (namespaced) in memory with a global
// resourceVersion and an event history, and serves:
//   GET   /api/v1/nodes, /api/v1/namespaces/<ns>/{secrets,configmaps}: lists with limit and
//         continue (pages of a consistent snapshot), or with ?watch=true newline-delimited
//         JSON events (chunked) from resourceVersion, with allowWatchBookmarks and
//         timeoutSeconds; a resourceVersion older than the history answers an ERROR event
//         with code 410 as the real server does;
//   GET   one object (/api/v1/nodes/<name>, /api/v1/namespaces/<ns>/<resource>/<name>);
//   PATCH one object (merge and strategic merge patches, both read as JSON merge patches;
//         JSON Patches, a failed operation answered 422 as the 1.20 server answers it);
//   PUT   one object (metadata.resourceVersion must match: 409 otherwise).
// A patch or update that changes nothing writes nothing (no new resourceVersion, no event).
// Faults are switched on by the methods below and are deterministic. Safe for concurrent use.
class KubeServer {
 public:
  KubeServer();  // serving once constructed
  ~KubeServer();
  KubeServer(const KubeServer&) = delete;
  KubeServer& operator=(const KubeServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"
  // Writes a kubeconfig whose current context points at this server.
  Status WriteKubeconfig(const std::string& path) const;
  // Stops serving; open watches end. Idempotent.
  void Stop();

  // Objects. `resource` is "nodes", "secrets" or "configmaps"; `ns` is empty for nodes.
  // Store creates the object (event ADDED) or replaces the one of the same name (MODIFIED),
  // filling in metadata.resourceVersion (and uid and creationTimestamp when created); it
  // returns the stored object. Delete emits DELETED; false when there was no such object.
  nlohmann::json Store(const std::string& resource, nlohmann::json object);
  bool Delete(const std::string& resource, const std::string& ns, const std::string& name);
  std::optional<nlohmann::json> Get(const std::string& resource, const std::string& ns,
                                    const std::string& name) const;
  // Creates `count` Nodes named <prefix><i> shaped like real ones (labels, taints,
  // managedFields, status; about 10 KB each).
  void CreateNodes(int count, const std::string& prefix);
  std::string ResourceVersion() const;  // the latest

  // Watch faults and controls.
  void DropWatches();  // ends every open watch stream cleanly
  void FailNextWatches(WatchFault fault, int count = 1);
  void ClearWatchFaults();  // watch faults not yet answered are dropped
  void SendBookmarks();     // a BOOKMARK at the latest resourceVersion to watches that want them
  void Compact();           // forgets the history: older resourceVersions answer 410
  int OpenWatches() const;
  // Waits until at least `n` watches are open; false when `timeout` passes first.
  bool WaitForOpenWatches(int n, std::chrono::milliseconds timeout) const;

  // List faults.
  void FailNextLists(int count, int status = 500);
  void ExpireContinueTokens();  // pages asked for later answer 410 Expired

  // Patch and update faults.
  void ConflictNextWrites(int count);  // the next PATCH/PUT requests answer 409

  std::vector<KubeRequest> Requests() const;
  // Requests matching method and path whose query has parameter `param` (any when empty).
  int CountRequests(const std::string& method, const std::string& path,
                    const std::string& param = "") const;

 private:
  using Text = std::shared_ptr<const std::string>;  // an object's JSON, shared when unchanged
  struct Stored {
    std::string ns;
    Text text;
  };
  struct Event {
    std::int64_t rv;
    std::string resource;
    std::string ns;
    std::string type;
    Text object;
  };
  struct Snapshot {
    std::int64_t rv;
    std::vector<Text> items;
  };
  struct WatchState;
  struct Target;  // a parsed request path

  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleList(const Target& target, const httplib::Request& req, httplib::Response& res);
  void HandleWatch(const Target& target, const httplib::Request& req, httplib::Response& res);
  void HandleGet(const Target& target, httplib::Response& res);
  void HandleWrite(const Target& target, const httplib::Request& req, httplib::Response& res);

  // Under mu_: stores the object with a new resourceVersion and records its event.
  nlohmann::json StoreLocked(const std::string& resource, nlohmann::json object);
  void RecordEventLocked(const std::string& resource, const std::string& ns, const char* type,
                         Text object);
  // Under mu_: the lines a watch has not seen yet; true when the watch must end.
  bool NextLinesLocked(WatchState& watch, std::string& out);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // new events, drops, bookmarks, stop
  std::map<std::string, std::map<std::string, Stored>> collections_;  // resource -> key -> object
  std::vector<Event> history_;      // bookmarks included, in order
  std::uint64_t history_base_ = 0;  // events forgotten by Compact, counted
  std::int64_t rv_ = 1000;
  std::int64_t compacted_rv_ = 0;  // watches from below this answer 410
  std::uint64_t drop_generation_ = 0;
  std::map<std::uint64_t, Snapshot> snapshots_;
  std::uint64_t next_snapshot_ = 1;
  std::vector<WatchFault> watch_faults_;
  int list_failures_ = 0;
  int list_failure_status_ = 500;
  int write_conflicts_ = 0;
  std::set<WatchState*> open_watches_;
  std::uint64_t next_uid_ = 1;
  bool stopping_ = false;
  std::vector<KubeRequest> requests_;
};

// A Node shaped like one of a real cluster: ~30 labels, a few taints, annotations,
// managedFields and status, about 10 KB as JSON.
nlohmann::json RealisticNode(const std::string& name);

}  // namespace norvane::testing
