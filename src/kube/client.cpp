/*
 * Builds API server paths for the typed operations and hands them to the raw REST calls, which
 * subclasses supply. Object names pass through Segment, so a bad name ends as an Error before any
 * request is made. The typed methods are not virtual but call the virtual ones, so a wrapper that
 * overrides Get, Patch and Put covers them as well. CancelledBy builds such a wrapper, which looks
 * at a stop signal ahead of each call except a watch.
 */
#include "kube/client.h"

#include <fmt/format.h>

#include "kube/kubeconfig.h"
#include "kube/rest_client.h"

namespace norvane::kube {
namespace {

// Spelled out as ASCII ranges, so neither the locale nor bytes above 0x7F can change the answer.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// One path segment for an object or namespace name, percent-escaped. Names that would
// change the path's meaning are refused, as client-go refuses them.
Result<std::string> Segment(std::string_view name) {
  // An empty name would leave "/api/v1/nodes/", which addresses the collection and not one node.
  if (name.empty()) return Error("resource name may not be empty");
  if (name == "." || name == "..") {
    return Error(fmt::format("invalid resource name \"{}\": may not be '.' or '..'", name));
  }
  // A '/' would start another segment, and a '%' could be read as the start of an escape.
  if (name.find_first_of("/%") != std::string_view::npos) {
    return Error(fmt::format("invalid resource name \"{}\": may not contain '/' or '%'", name));
  }
  std::string out;
  out.reserve(name.size());
  // Escapes byte by byte: "a b" becomes "a%20b". The cast keeps a byte such as 0xC3 positive,
  // giving "%C3" even where char is signed.
  for (char c : name) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<std::string> NodePath(std::string_view name) {
  auto segment = Segment(name);
  if (!segment.ok()) return segment.error();
  return "/api/v1/nodes/" + *segment;
}

Status Discard(const Result<std::string>& result) {
  if (!result.ok()) return result.error();
  return OkStatus();
}

}  // namespace

// Looks at the status alone, so a stale update and the creation of an existing object both count.
bool IsConflict(const Error& error) { return error.http_status() == 409; }

const Error errNotLeader = Error::Sentinel("not sent, this host is not the leader");

const Error errCanceled = Error::Sentinel("request canceled");

namespace {

// Forwards each call while `cancel` is open.
class CheckedBeforeEachCall final : public Client {
 public:
  CheckedBeforeEachCall(std::shared_ptr<Client> inner, const StopSignal& cancel)
      : inner_(std::move(inner)), cancel_(cancel) {}

  Result<std::string> Get(std::string_view path) override {
    return Call(path, [&] { return inner_->Get(path); });
  }
  Result<std::string> Patch(std::string_view path, PatchType type, std::string_view body) override {
    return Call(path, [&] { return inner_->Patch(path, type, body); });
  }
  Result<std::string> Put(std::string_view path, std::string_view body) override {
    return Call(path, [&] { return inner_->Put(path, body); });
  }
  Result<std::string> Post(std::string_view path, std::string_view body) override {
    return Call(path, [&] { return inner_->Post(path, body); });
  }
  // Not bound to `cancel_`: a watch ends through its own `stop`.
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    return inner_->Watch(path, on_line, stop);
  }

 private:
  // The signal is read once, before the call; closing it later does not disturb a call already
  // handed to `inner_`. The path is wrapped around errCanceled to show which request was dropped.
  template <typename F>
  Result<std::string> Call(std::string_view path, const F& call) {
    if (cancel_.Closed()) return Error::Wrap(path, errCanceled);
    return call();
  }

  const std::shared_ptr<Client> inner_;
  // Held by reference, while `inner_` is kept alive by shared ownership.
  const StopSignal& cancel_;
};

}  // namespace

// shared_from_this throws std::bad_weak_ptr when no shared_ptr owns this client. Binding an
// already bound client nests the wrappers, so both signals are checked.
std::shared_ptr<Client> Client::CancelledBy(const StopSignal& cancel) {
  return std::make_shared<CheckedBeforeEachCall>(shared_from_this(), cancel);
}

Result<std::string> Client::Post(std::string_view path, std::string_view /*body*/) {
  return Error(fmt::format("POST {}: this client does not create objects", path));
}

Result<std::string> Client::GetNode(std::string_view name) {
  auto path = NodePath(name);
  if (!path.ok()) return path.error();
  return Get(*path);
}

Status Client::PatchNode(std::string_view name, PatchType type, std::string_view patch) {
  return Discard(PatchNodeRead(name, type, patch));  // only the status is read
}

Result<std::string> Client::PatchNodeRead(std::string_view name, PatchType type,
                                          std::string_view patch) {
  auto path = NodePath(name);
  if (!path.ok()) return path.error();
  return Patch(*path, type, patch);
}

// A PUT replaces the whole object; the resourceVersion inside `node_json` is what lets the server
// answer a stale write with 409.
Status Client::UpdateNode(std::string_view name, std::string_view node_json) {
  auto path = NodePath(name);
  if (!path.ok()) return path.error();
  return Discard(Put(*path, node_json));
}

// Both names are checked before the request, the namespace first, so its error wins when both are
// bad.
Result<std::string> Client::GetConfigMap(std::string_view ns, std::string_view name) {
  auto ns_segment = Segment(ns);
  if (!ns_segment.ok()) return ns_segment.error();
  auto name_segment = Segment(name);
  if (!name_segment.ok()) return name_segment.error();
  return Get("/api/v1/namespaces/" + *ns_segment + "/configmaps/" + *name_segment);
}

Result<std::shared_ptr<Client>> NewClientFromKubeconfig(const std::string& path,
                                                        std::shared_ptr<Env> env) {
  auto config = LoadKubeconfig(path);
  if (!config.ok()) return config.error();
  auto client = RestClient::New(std::move(*config), std::move(env));
  if (!client.ok()) return client.error();
  return std::shared_ptr<Client>(std::move(*client));
}

}  // namespace norvane::kube
