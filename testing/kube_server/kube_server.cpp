/*
 * Serves a small part of the Kubernetes API over plain HTTP from memory: get, list, watch, patch
 * and put, with faults a test can inject. A change to an object raises one shared resource
 * version, and appends an event to a history. Each watch reads that history from its own absolute
 * position and is woken through one condition variable. A single mutex guards this state, and
 * methods whose names end in Locked expect the caller to hold it. Stored objects are immutable
 * JSON texts, so lists and events can share them without copying.
 */
#include "kube_server/kube_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

namespace norvane::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The flag decides which URL form Handle accepts: /api/v1/nodes, but /api/v1/namespaces/a/secrets.
// The other form of either gets a 404.
const std::map<std::string, std::pair<std::string, bool>>& Kinds() {
  // resource -> kind, namespaced
  static const std::map<std::string, std::pair<std::string, bool>> kInds = {
      {"nodes", {"Node", false}},
      {"secrets", {"Secret", true}},
      {"configmaps", {"ConfigMap", true}},
  };
  return kInds;
}

const char* ReasonOf(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    // Codes without a case, such as an injected 503, also get this reason.
    default:
      return "InternalError";
  }
}

json StatusObject(int code, const std::string& message) {
  return {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", ReasonOf(code)},
          {"code", code}};
}

void AnswerStatus(httplib::Response& res, int code, const std::string& message) {
  res.status = code;
  res.set_content(StatusObject(code, message).dump(), "application/json");
}

// A cluster-scoped object is keyed by its name alone, a namespaced one as "kube-system/settings".
std::string Key(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string EventLine(const std::string& type, const std::string& object) {
  std::string line;
  // The fixed text comes to 22 characters, so the 24 reserved let the line grow without a second
  // allocation.
  line.reserve(object.size() + type.size() + 24);
  // The object's text goes in as it stands, without parsing. It must hold no raw newline, since a
  // newline ends an event; dump() without indentation writes none.
  line.append(R"({"type":")").append(type).append(R"(","object":)").append(object).append("}\n");
  return line;
}

std::int64_t ToInt(const std::string& text, std::int64_t fallback) {
  std::int64_t value = fallback;
  // Without leading digits, or when the number is out of range, from_chars leaves value alone and
  // the fallback is returned. Text after the digits is ignored, so "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The object without its resourceVersion, to see whether a write changes anything.
json WithoutVersion(json object) {
  if (object.contains("metadata") && object["metadata"].is_object()) {
    object["metadata"].erase("resourceVersion");
  }
  return object;
}

// Applies a JSON Patch (RFC 6902) to `doc` as the 1.20 API server does; false when an
// operation fails, a "test" among them. As there, testing a missing member for null passes.
bool ApplyJsonPatch(json& doc, const json& operations) {
  for (const json& operation : operations) {
    if (!operation.is_object() || !operation.contains("path")) return false;
    const json::json_pointer path(operation["path"].get<std::string>());
    // The library's patch would throw on the missing path, so this case is passed over before
    // reaching it.
    if (operation.value("op", "") == "test" && operation.contains("value") &&
        operation["value"].is_null() && !doc.contains(path)) {
      continue;
    }
    try {
      // One operation at a time, so the null test above sees the effect of earlier ones. After a
      // failure doc keeps the operations that had succeeded; HandleWrite passes a copy and drops
      // it then.
      doc = doc.patch(json::array({operation}));
    } catch (const json::exception&) {
      return false;
    }
  }
  return true;
}

// The API server stores a Node as its typed object, which leaves out empty members: an empty
// taint list, an empty value of a taint.
void LeaveOutEmptyMembers(json& node) {
  // operator[] on a missing key would add a null "spec" to the Node, hence the check first.
  json* spec = node.contains("spec") ? &node["spec"] : nullptr;
  if (spec == nullptr || !spec->is_object() || !spec->contains("taints")) return;
  json& taints = (*spec)["taints"];
  if (taints.is_array()) {
    for (json& taint : taints) {
      // A taint without a value yields null here, which does not equal "", so it is left as it is.
      if (taint.is_object() && taint.value("value", json()) == "") taint.erase("value");
    }
  }
  // empty() holds for null as well as for [], so either one removes the member.
  if (taints.empty()) spec->erase("taints");
}

}  // namespace

std::string KubeRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  // A parameter that is absent and one sent with an empty value look the same to the caller.
  return it == params.end() ? std::string() : it->second;
}

// A parsed request path: /api/v1/<resource>[/<name>] or
// /api/v1/namespaces/<ns>/<resource>[/<name>].
struct KubeServer::Target {
  // For /api/v1/namespaces/a/secrets/s these are "secrets", "Secret", "a" and "s". An empty ns
  // means a cluster-scoped resource, an empty name the whole collection.
  std::string resource;
  std::string kind;
  std::string ns;
  std::string name;
};

// What one open watch has seen.
struct KubeServer::WatchState {
  std::string resource;
  std::string ns;
  std::string kind;
  std::uint64_t next_event;  // absolute index into the history
  // The server's counter as it was when the watch began; a difference means DropWatches has run
  // since.
  std::uint64_t drop_generation;
  bool bookmarks;
  std::chrono::steady_clock::time_point deadline;
  std::string pending;  // lines to send before any event
  // Ends the stream once pending is sent, without reading the history.
  bool end_after_pending = false;
};

KubeServer::KubeServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);  // so Stop does not wait long for idle connections
  // An open watch holds one of these 32 workers until it ends, so the number bounds how many
  // watches and other connections are served at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get("/api/.*", handle);
  server_->Patch("/api/.*", handle);
  server_->Put("/api/.*", handle);
  // Binding on this thread makes the port known before the constructor returns, so Url() can be
  // used at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

KubeServer::~KubeServer() { Stop(); }

void KubeServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Open watches see this flag in NextLinesLocked and end their streams, which frees their
    // workers; the server's thread can finish only after that.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  // Stop may be called by the user and again by the destructor; by then the thread has been joined
  // and is skipped.
  if (thread_.joinable()) thread_.join();
}

std::string KubeServer::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

Status KubeServer::WriteKubeconfig(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  out << "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: " << Url()
      << "\ncontexts:\n- name: test\n  context:\n    cluster: test\n    user: test\n"
         "current-context: test\nusers:\n- name: test\n  user: {}\n";
  // Buffered output may fail only when it is flushed, so the file is closed before the stream's
  // state is tested.
  out.close();
  if (!out) return Error("cannot write " + path);
  return OkStatus();
}

json KubeServer::Store(const std::string& resource, json object) {
  std::lock_guard lock(mu_);
  return StoreLocked(resource, std::move(object));
}

// Creates the object or replaces it whole, and returns it with the version it was given. On a
// replacement uid and creationTimestamp stay as passed in, so HandleWrite carries them over from
// the current object.
json KubeServer::StoreLocked(const std::string& resource, json object) {
  if (resource == "nodes") LeaveOutEmptyMembers(object);
  json& meta = object["metadata"];
  const std::string ns = meta.value("namespace", "");
  const std::string key = Key(ns, meta.value("name", ""));
  auto& collection = collections_[resource];
  auto it = collection.find(key);
  const bool create = it == collection.end();
  if (create) {
    // Number 7 gives 00000000-0000-4000-8000-000000000007, which has the layout of a UUID and
    // differs for each object created.
    meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012d}", next_uid_++);
    meta["creationTimestamp"] = Now();
  }
  meta["resourceVersion"] = std::to_string(++rv_);
  // The collection, the event and list snapshots share this one text. A later write puts a new
  // pointer in the collection, so older readers keep the state they had.
  Text text = std::make_shared<const std::string>(object.dump());
  collection[key] = Stored{ns, text};
  RecordEventLocked(resource, ns, create ? "ADDED" : "MODIFIED", std::move(text));
  return object;
}

void KubeServer::RecordEventLocked(const std::string& resource, const std::string& ns,
                                   const char* type, Text object) {
  // Takes the current rv_, so a change must raise it before calling. That keeps the history
  // ordered by version, which the binary search in HandleWatch depends on.
  history_.push_back(Event{rv_, resource, ns, type, std::move(object)});
  cv_.notify_all();
}

bool KubeServer::Delete(const std::string& resource, const std::string& ns,
                        const std::string& name) {
  std::lock_guard lock(mu_);
  auto& collection = collections_[resource];
  auto it = collection.find(Key(ns, name));
  if (it == collection.end()) return false;
  json object = json::parse(*it->second.text);
  collection.erase(it);
  // A deletion gets a version of its own, so a watch resumed from the object's last version still
  // receives the DELETED event.
  object["metadata"]["resourceVersion"] = std::to_string(++rv_);
  RecordEventLocked(resource, ns, "DELETED", std::make_shared<const std::string>(object.dump()));
  return true;
}

std::optional<json> KubeServer::Get(const std::string& resource, const std::string& ns,
                                    const std::string& name) const {
  std::lock_guard lock(mu_);
  auto res = collections_.find(resource);
  if (res == collections_.end()) return std::nullopt;
  auto it = res->second.find(Key(ns, name));
  if (it == res->second.end()) return std::nullopt;
  // Parsed afresh for each call, so the caller's changes do not reach the store.
  return json::parse(*it->second.text);
}

void KubeServer::CreateNodes(int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) {
    json node = RealisticNode(prefix + std::to_string(i));  // built outside the lock
    // Taken once per Node, so requests can be served between two of them while a large cluster is
    // being filled.
    std::lock_guard lock(mu_);
    StoreLocked("nodes", std::move(node));
  }
}

std::string KubeServer::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(rv_);
}

void KubeServer::DropWatches() {
  std::lock_guard lock(mu_);
  // Open watches hold the old number and end; watches opened from now on copy the new one and go
  // on.
  ++drop_generation_;
  cv_.notify_all();
}

void KubeServer::FailNextWatches(WatchFault fault, int count) {
  std::lock_guard lock(mu_);
  // Faults are queued: each new watch takes one from the front, in the order they were added.
  for (int i = 0; i < count; ++i) watch_faults_.push_back(fault);
}

void KubeServer::ClearWatchFaults() {
  std::lock_guard lock(mu_);
  watch_faults_.clear();
}

void KubeServer::SendBookmarks() {
  std::lock_guard lock(mu_);
  // An empty resource and a null object, since a bookmark concerns no single object.
  // NextLinesLocked recognizes it by its type and writes the line for the kind each watch follows.
  RecordEventLocked("", "", "BOOKMARK", nullptr);
}

void KubeServer::Compact() {
  std::lock_guard lock(mu_);
  // Keep what open watches have not read yet.
  std::uint64_t keep_from = history_base_ + history_.size();
  for (const WatchState* watch : open_watches_) keep_from = std::min(keep_from, watch->next_event);
  // With base 10, five events and the slowest watch at 13, keep_from is min(15, 13) = 13: three
  // events go and the base becomes 13. Base and erasure must move together, or the watches'
  // absolute indexes would point at the wrong events.
  history_.erase(history_.begin(),
                 history_.begin() + static_cast<std::ptrdiff_t>(keep_from - history_base_));
  history_base_ = keep_from;
  // New watches from an older version get a 410 even where events were kept for watches already
  // open.
  compacted_rv_ = rv_;
}

int KubeServer::OpenWatches() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_watches_.size());
}

bool KubeServer::WaitForOpenWatches(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // HandleWatch notifies cv_ when it registers a watch, which wakes this wait.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(open_watches_.size()) >= n; });
}

void KubeServer::FailNextLists(int count, int status) {
  std::lock_guard lock(mu_);
  // Replaces the count of an earlier call, so 0 turns the failures off.
  list_failures_ = count;
  list_failure_status_ = status;
}

void KubeServer::ExpireContinueTokens() {
  std::lock_guard lock(mu_);
  // A client halfway through a paged list gets a 410 for its next page and has to start again.
  snapshots_.clear();
}

void KubeServer::ConflictNextWrites(int count) {
  std::lock_guard lock(mu_);
  write_conflicts_ = count;
}

std::vector<KubeRequest> KubeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int KubeServer::CountRequests(const std::string& method, const std::string& path,
                              const std::string& param) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
    // The parameter need only be present, whatever its value; an empty param counts each request
    // with this method and path.
    return r.method == method && r.path == path && (param.empty() || r.params.count(param) != 0);
  }));
}

void KubeServer::Handle(const httplib::Request& req, httplib::Response& res) {
  {
    // Logged before routing, so requests answered with an error are counted too. The lock ends
    // with this block because the handlers below take it themselves.
    std::lock_guard lock(mu_);
    requests_.push_back(KubeRequest{req.method,
                                    req.path,
                                    {req.params.begin(), req.params.end()},
                                    std::chrono::steady_clock::now()});
  }
  // The groups are namespace, resource and name; the first and third may be absent.
  static const std::regex kPath(R"(/api/v1/(?:namespaces/([^/]+)/)?([a-z]+)(?:/([^/]+))?)");
  std::smatch m;
  // The lookup with at() throws for an unknown resource, so count() has to come first.
  if (!std::regex_match(req.path, m, kPath) || Kinds().count(m[2]) == 0 ||
      Kinds().at(m[2]).second != m[1].matched) {
    AnswerStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  const Target target{m[2], Kinds().at(m[2]).first, m[1], m[3]};
  if (req.method == "GET" && target.name.empty()) {
    const std::string watch = req.get_param_value("watch");
    if (watch == "true" || watch == "1") {
      HandleWatch(target, req, res);
    } else {
      HandleList(target, req, res);
    }
  } else if (req.method == "GET") {
    HandleGet(target, res);
  } else if (!target.name.empty()) {
    HandleWrite(target, req, res);
  } else {
    AnswerStatus(res, 405, "method not allowed on a collection");
  }
}

void KubeServer::HandleList(const Target& target, const httplib::Request& req,
                            httplib::Response& res) {
  const std::int64_t limit = ToInt(req.get_param_value("limit"), 0);
  const std::string token = req.get_param_value("continue");
  std::int64_t rv = 0;
  // Pointers to texts that no longer change, collected under the lock, so the body can be built
  // after it is released.
  std::vector<Text> items;
  std::size_t offset = 0;
  std::uint64_t snapshot_id = 0;
  {
    std::lock_guard lock(mu_);
    if (list_failures_ > 0) {
      --list_failures_;
      AnswerStatus(res, list_failure_status_, "injected list failure");
      return;
    }
    if (!token.empty()) {
      // "<snapshot>/<offset>+<rv>=": opaque to clients, and full of characters that a
      // query must escape.
      std::uint64_t id = 0;
      std::size_t off = 0;
      // A token "3/500+1207=" yields snapshot 3 and offset 500. The version after the plus is not
      // read back; it comes from the snapshot.
      if (std::sscanf(token.c_str(), "%lu/%zu+", &id, &off) != 2) {
        AnswerStatus(res, 400, "invalid continue token");
        return;
      }
      auto it = snapshots_.find(id);
      if (it == snapshots_.end()) {
        AnswerStatus(res, 410,
                     "The provided continue parameter is too old to display a consistent list "
                     "result. You can start a new list without the continue parameter.");
        return;
      }
      snapshot_id = id;
      offset = off;
      // Each page reports the version of the first one, so the pages form one consistent list and
      // a watch can continue from it.
      rv = it->second.rv;
      items = it->second.items;
    } else {
      rv = rv_;
      for (const auto& [key, stored] : collections_[target.resource]) {
        if (target.ns.empty() || stored.ns == target.ns) items.push_back(stored.text);
      }
    }
  }
  // With 1200 items and a limit of 500 the pages end at 500, 1000 and 1200. A limit of 0 or none
  // returns the rest.
  const std::size_t end =
      limit > 0 ? std::min(items.size(), offset + static_cast<std::size_t>(limit)) : items.size();
  std::string next;
  if (end < items.size()) {
    std::lock_guard lock(mu_);
    // Id 0 stands for no snapshot yet. The first page of a list that does not fit saves one, and
    // later pages continue with the same id.
    if (snapshot_id == 0) {
      snapshot_id = next_snapshot_++;
      snapshots_[snapshot_id] = Snapshot{rv, items};
    }
    next = fmt::format("{}/{}+{}=", snapshot_id, end, rv);
  } else if (snapshot_id != 0) {
    // The last page frees the snapshot, so sending its token again gives a 410.
    std::lock_guard lock(mu_);
    snapshots_.erase(snapshot_id);
  }
  json meta = {{"resourceVersion", std::to_string(rv)}};
  if (!next.empty()) {
    meta["continue"] = next;
    // What is left after this page: 1200 items with the first 500 sent give 700.
    meta["remainingItemCount"] = items.size() - end;
  }
  std::string body = fmt::format(R"({{"kind":"{}List","apiVersion":"v1","metadata":{},"items":[)",
                                 target.kind, meta.dump());
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) body.push_back(',');
    // The stored texts are joined as they are, which spares parsing and dumping a large list.
    body.append(*items[i]);
  }
  body.append("]}");
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

void KubeServer::HandleGet(const Target& target, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto& collection = collections_[target.resource];
  auto it = collection.find(Key(target.ns, target.name));
  if (it == collection.end()) {
    AnswerStatus(res, 404, fmt::format("{} \"{}\" not found", target.resource, target.name));
    return;
  }
  res.status = 200;
  res.set_content(*it->second.text, "application/json");
}

void KubeServer::HandleWrite(const Target& target, const httplib::Request& req,
                             httplib::Response& res) {
  // Held to the end, so reading the object, checking its version and storing the result form one
  // step and two writers cannot both build on the same version.
  std::lock_guard lock(mu_);
  const std::string conflict = fmt::format(
      "Operation cannot be fulfilled on {} \"{}\": the object has been modified; please apply "
      "your changes to the latest version and try again",
      target.resource, target.name);
  // Comes before the lookup, so an injected conflict also answers a write to an object that does
  // not exist.
  if (write_conflicts_ > 0) {
    --write_conflicts_;
    AnswerStatus(res, 409, conflict);
    return;
  }
  auto& collection = collections_[target.resource];
  auto it = collection.find(Key(target.ns, target.name));
  if (it == collection.end()) {
    AnswerStatus(res, 404, fmt::format("{} \"{}\" not found", target.resource, target.name));
    return;
  }
  const std::string type = req.get_header_value("Content-Type");
  const bool json_patch = req.method == "PATCH" && type == "application/json-patch+json";
  // Both merge types are accepted and applied by the same merge_patch below. A PUT's content type
  // is not checked.
  if (req.method == "PATCH" && !json_patch && type != "application/merge-patch+json" &&
      type != "application/strategic-merge-patch+json") {
    AnswerStatus(res, 415, "the body of the request was in an unknown format: " + type);
    return;
  }
  const json current = json::parse(*it->second.text);
  // With exceptions turned off, invalid JSON gives a discarded value, which the branches below
  // answer with a 400.
  const json body = json::parse(req.body, nullptr, false);
  json updated;
  // Points into body, and stays null when the client sent no version. A JSON Patch leaves it null
  // and can guard itself with a "test" operation instead.
  const json* sent_rv = nullptr;
  if (json_patch) {
    if (body.is_discarded() || !body.is_array()) {
      AnswerStatus(res, 400, "the request body is not a JSON array of operations");
      return;
    }
    updated = current;
    if (!ApplyJsonPatch(updated, body)) {
      // The 1.20 server's answer to any failed operation: no details, no field named.
      AnswerStatus(res, 422, "the server rejected our request due to an error in our request");
      return;
    }
  } else {
    if (body.is_discarded() || !body.is_object()) {
      AnswerStatus(res, 400, "the request body is not a JSON object");
      return;
    }
    if (body.contains("metadata") && body["metadata"].is_object() &&
        body["metadata"].contains("resourceVersion")) {
      sent_rv = &body["metadata"]["resourceVersion"];
    }
    if (req.method == "PATCH") {
      updated = current;
      // A null in the body removes the member, so {"metadata":{"labels":{"tier":null}}} deletes
      // the tier label and keeps the others.
      updated.merge_patch(body);
    } else {
      if (sent_rv == nullptr) {
        AnswerStatus(res, 422,
                     fmt::format("{} \"{}\" is invalid: metadata.resourceVersion: Invalid value: "
                                 "0x0: must be specified for an update",
                                 target.kind, target.name));
        return;
      }
      if (body["metadata"].value("name", "") != target.name) {
        AnswerStatus(res, 400, "the name of the object does not match the name on the URL");
        return;
      }
      updated = body;
      // The stored values win over whatever the client sent, so a PUT cannot change the object's
      // identity.
      updated["metadata"]["uid"] = current["metadata"]["uid"];
      updated["metadata"]["creationTimestamp"] = current["metadata"]["creationTimestamp"];
    }
  }
  // Done before the comparison below, so adding an empty taint list counts as no change.
  if (target.resource == "nodes") LeaveOutEmptyMembers(updated);
  const std::string current_rv = current["metadata"]["resourceVersion"];
  // A merge patch that carries a version is conditional like a PUT; without one it applies to
  // whatever is current.
  if (sent_rv != nullptr && *sent_rv != current_rv) {
    AnswerStatus(res, 409, conflict);
    return;
  }
  res.status = 200;
  // A write that changes nothing keeps the old version and records no event, so watches stay
  // quiet.
  if (WithoutVersion(updated) == WithoutVersion(current)) {
    res.set_content(*it->second.text, "application/json");  // nothing to write
    return;
  }
  res.set_content(StoreLocked(target.resource, std::move(updated)).dump(), "application/json");
}

void KubeServer::HandleWatch(const Target& target, const httplib::Request& req,
                             httplib::Response& res) {
  // Shared by the two callbacks, which outlive this call. open_watches_ holds the bare pointer,
  // which the release callback removes before the state is freed.
  auto watch = std::make_shared<WatchState>();
  watch->resource = target.resource;
  watch->ns = target.ns;
  watch->kind = target.kind;
  watch->bookmarks = req.get_param_value("allowWatchBookmarks") == "true";
  const std::int64_t timeout = ToInt(req.get_param_value("timeoutSeconds"), 1800);
  watch->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  const std::string from = req.get_param_value("resourceVersion");
  {
    std::lock_guard lock(mu_);
    if (!watch_faults_.empty()) {
      const WatchFault fault = watch_faults_.front();
      watch_faults_.erase(watch_faults_.begin());
      switch (fault.kind) {
        case WatchFault::Kind::kHttpStatus:
          // Returns before the watch is registered, so OpenWatches does not count it.
          AnswerStatus(res, fault.code, fault.message);
          return;
        case WatchFault::Kind::kErrorEvent:
          watch->pending = EventLine("ERROR", StatusObject(fault.code, fault.message).dump());
          watch->end_after_pending = true;
          break;
        case WatchFault::Kind::kGarbageLine:
          // Leaves end_after_pending unset, so ordinary events can follow the bad line.
          watch->pending = "this is not json {\n";
          break;
        case WatchFault::Kind::kEmptyStream:
          watch->end_after_pending = true;
          break;
      }
    }
    watch->drop_generation = drop_generation_;
    // The end of the history, which means future events alone. It is taken under the same lock as
    // the object list below, so no change is missed or sent twice between the two.
    watch->next_event = history_base_ + history_.size();
    if (from.empty() || from == "0") {
      // Start at "now" with the current objects as ADDED events.
      for (const auto& [key, stored] : collections_[target.resource]) {
        if (target.ns.empty() || stored.ns == target.ns) {
          watch->pending += EventLine("ADDED", *stored.text);
        }
      }
    } else if (const std::int64_t rv = ToInt(from, 0); rv < compacted_rv_) {
      watch->pending += EventLine(
          "ERROR",
          StatusObject(410, fmt::format("too old resource version: {} ({})", rv, compacted_rv_))
              .dump());
      watch->end_after_pending = true;
    } else {
      // Finds the first event newer than rv: with events at 5, 6 and 8 and rv 6 it is the one at
      // 8. The client has already seen version 6 itself.
      auto first = std::upper_bound(history_.begin(), history_.end(), rv,
                                    [](std::int64_t v, const Event& e) { return v < e.rv; });
      watch->next_event = history_base_ + static_cast<std::uint64_t>(first - history_.begin());
    }
    // Registered while the lock is still held, so Compact cannot drop events between choosing the
    // position and counting this watch.
    open_watches_.insert(watch.get());
    cv_.notify_all();
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json;stream=watch",
      [this, watch](std::size_t, httplib::DataSink& sink) {
        std::string out;
        bool end;
        {
          std::unique_lock lock(mu_);
          end = NextLinesLocked(*watch, out);
          if (out.empty() && !end) {
            // A notification ends this wait early. The 100 ms limit is there for the deadline,
            // which passes without one.
            cv_.wait_for(lock, 100ms);
            end = NextLinesLocked(*watch, out);
          }
        }
        // Written after the lock is released, so a slow client does not hold up the server.
        // Returning false ends the stream when the client has gone.
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        if (end) sink.done();
        return true;
      },
      [this, watch](bool) {
        // httplib calls this when it is done with the response, whether or not the stream ended
        // well.
        std::lock_guard lock(mu_);
        open_watches_.erase(watch.get());
        cv_.notify_all();
      });
}

bool KubeServer::NextLinesLocked(WatchState& watch, std::string& out) {
  out += watch.pending;
  watch.pending.clear();
  if (watch.end_after_pending) return true;
  for (std::uint64_t i = watch.next_event; i < history_base_ + history_.size(); ++i) {
    const Event& e = history_[i - history_base_];
    // Checked before the object is used, since a bookmark's object is null.
    if (e.type == "BOOKMARK") {
      if (watch.bookmarks) {
        out += EventLine("BOOKMARK",
                         fmt::format(R"({{"kind":"{}","apiVersion":"v1","metadata":{{)"
                                     R"("resourceVersion":"{}","creationTimestamp":null}}}})",
                                     watch.kind, e.rv));
      }
    } else if (e.resource == watch.resource && (watch.ns.empty() || e.ns == watch.ns)) {
      out += EventLine(e.type, *e.object);
    }
  }
  // Moves past events meant for other watches too, so that Compact can drop them.
  watch.next_event = history_base_ + history_.size();
  // The lines gathered in this call are still sent, as the provider writes them before it ends the
  // stream.
  return stopping_ || watch.drop_generation != drop_generation_ ||
         std::chrono::steady_clock::now() >= watch.deadline;
}

}  // namespace norvane::testing
