/*
 * Runs an in-process KubeServer and checks its answers over real HTTP. The fixture gives each test
 * a fresh server with an empty store. Tests change state directly through the server's methods,
 * then read the effects back through the HTTP client, or the other way round. Since a watch blocks
 * the thread that reads it, tests that must act while one is open do so from a second thread,
 * which first waits until the server counts the watch as open.
 */
#include "kube_server/kube_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the smallest Node these tests need. It carries no resourceVersion, because Store fills
// that in; tests that need the version take it from the object Store returns.
json Node(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", json::object()}};
}

class KubeServerTest : public ::testing::Test {
 protected:
  // Must stay declared before client_: members are initialized in this order, and client_ asks the
  // running server for its port. Destruction goes in reverse, so the client is gone before the
  // server stops.
  KubeServer server_;
  httplib::Client client_{"127.0.0.1", server_.Port()};

  // Error answers are parsed too, so a caller can pass the failure status it wants and inspect the
  // Status body. Returns null when no response arrived at all.
  json GetJson(const std::string& path, int want_status = 200) {
    auto res = client_.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want_status) << path << ": " << res->body;
    return json::parse(res->body);
  }

  // Reads a watch until the server ends it; returns its lines.
  std::vector<std::string> WatchLines(const std::string& path) {
    // Chunks may end in the middle of a line, so the whole body is gathered first and split
    // afterwards. Returning true from the receiver keeps the download going. The call blocks until
    // the stream ends, so the caller must arrange an end: timeoutSeconds, a fault or DropWatches.
    std::string body;
    auto res = client_.Get(path, [&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    EXPECT_TRUE(res) << path;
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Sends a JSON merge patch and returns the HTTP status. `out`, when given, receives the body of
  // a failure as well as that of a success.
  int Patch(const std::string& name, const json& patch, json* out = nullptr) {
    auto res = client_.Patch("/api/v1/nodes/" + name, patch.dump(), "application/merge-patch+json");
    EXPECT_TRUE(res);
    if (out != nullptr) *out = json::parse(res->body);
    return res->status;
  }
};

TEST_F(KubeServerTest, ListPagesComeFromOneSnapshot) {
  for (int i = 0; i < 5; ++i) server_.Store("nodes", Node("n" + std::to_string(i)));
  json first = GetJson("/api/v1/nodes?limit=2");
  ASSERT_EQ(first["items"].size(), 2u);
  const std::string token = first["metadata"]["continue"];
  // Five nodes less the two on this page leave three.
  EXPECT_EQ(first["metadata"]["remainingItemCount"], 3);
  // Changes after the first page do not show in the later pages.
  server_.Store("nodes", Node("n2", {{"changed", "yes"}}));
  // n2 falls on the second page and n9 would sort after n4, so a server that paged through live
  // data would show either change below.
  server_.Store("nodes", Node("n9"));
  std::vector<std::string> names = {first["items"][0]["metadata"]["name"],
                                    first["items"][1]["metadata"]["name"]};
  std::string next = token;
  while (!next.empty()) {
    // The token is percent-encoded because it travels as a query value, where characters such as +
    // or & would otherwise change its meaning.
    json page =
        GetJson("/api/v1/nodes?limit=2&continue=" + httplib::detail::encode_query_param(next));
    EXPECT_EQ(page["metadata"]["resourceVersion"], first["metadata"]["resourceVersion"]);
    for (const auto& item : page["items"]) {
      names.push_back(item["metadata"]["name"]);
      EXPECT_FALSE(item["metadata"]["labels"].contains("changed"));
    }
    // The last page has no continue token, or an empty one, which ends the loop. With five nodes
    // the pages hold 2, 2 and 1.
    next = page["metadata"].value("continue", "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  // A new list sees the changes, all at once without a limit.
  EXPECT_EQ(GetJson("/api/v1/nodes")["items"].size(), 6u);
}

TEST_F(KubeServerTest, ListFaults) {
  server_.Store("nodes", Node("a"));
  server_.Store("nodes", Node("b"));
  server_.FailNextLists(2, 503);
  EXPECT_EQ(GetJson("/api/v1/nodes", 503)["message"], "injected list failure");
  EXPECT_EQ(GetJson("/api/v1/nodes", 503)["code"], 503);
  // The two injected failures are used up, so this third list succeeds. A limit of 1 with two
  // nodes stored leaves a second page to ask for, and hence a token to expire.
  const json page = GetJson("/api/v1/nodes?limit=1");
  server_.ExpireContinueTokens();
  const json expired = GetJson(
      "/api/v1/nodes?limit=1&continue=" +
          httplib::detail::encode_query_param(page["metadata"]["continue"].get<std::string>()),
      410);
  EXPECT_EQ(expired["reason"], "Expired");
}

TEST_F(KubeServerTest, NamespacedListsAndUnknownPaths) {
  server_.Store("secrets", {{"metadata", {{"name", "s"}, {"namespace", "kube-system"}}}});
  // Same name, other namespace: the two must be kept as separate objects, or this one would
  // replace the first.
  server_.Store("secrets", {{"metadata", {{"name", "s"}, {"namespace", "default"}}}});
  const json list = GetJson("/api/v1/namespaces/kube-system/secrets");
  EXPECT_EQ(list["kind"], "SecretList");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["namespace"], "kube-system");
  // Nodes are cluster-scoped, so a namespaced path to them does not exist.
  GetJson("/api/v1/namespaces/x/nodes", 404);
  GetJson("/api/v1/pods", 404);
  EXPECT_EQ(GetJson("/api/v1/nodes/missing", 404)["message"], "nodes \"missing\" not found");
}

TEST_F(KubeServerTest, PatchMergesChecksVersionAndSkipsNoOps) {
  const json stored = server_.Store("nodes", Node("n", {{"a", "1"}, {"b", "2"}}));
  const std::string rv = stored["metadata"]["resourceVersion"];
  json out;
  // In a merge patch null removes a key: {a:1, b:2} patched with {a:null, c:3} gives {b:2, c:3}.
  EXPECT_EQ(Patch("n", {{"metadata", {{"labels", {{"a", nullptr}, {"c", "3"}}}}}}, &out), 200);
  EXPECT_EQ(out["metadata"]["labels"], (json{{"b", "2"}, {"c", "3"}}));
  const std::string rv2 = out["metadata"]["resourceVersion"];
  EXPECT_NE(rv2, rv);
  // Same content again: nothing written.
  EXPECT_EQ(Patch("n", {{"metadata", {{"labels", {{"c", "3"}}}}}}, &out), 200);
  EXPECT_EQ(out["metadata"]["resourceVersion"], rv2);
  // The server-wide version has not moved either, so the no-op used up no version.
  EXPECT_EQ(server_.ResourceVersion(), rv2);
  // A stale resourceVersion conflicts.
  EXPECT_EQ(Patch("n", {{"metadata", {{"resourceVersion", rv}, {"labels", {{"d", "4"}}}}}}, &out),
            409);
  EXPECT_EQ(out["reason"], "Conflict");
  // Forced conflicts, then success.
  server_.ConflictNextWrites(2);
  EXPECT_EQ(Patch("n", {{"metadata", {{"labels", {{"d", "4"}}}}}}), 409);
  EXPECT_EQ(Patch("n", {{"metadata", {{"labels", {{"d", "4"}}}}}}), 409);
  EXPECT_EQ(Patch("n", {{"metadata", {{"labels", {{"d", "4"}}}}}}), 200);
  // A patch never creates the object it names.
  EXPECT_EQ(Patch("missing", {{"metadata", {{"labels", {{"d", "4"}}}}}}), 404);
  auto apply_patch = client_.Patch("/api/v1/nodes/n", "{}", "application/apply-patch+yaml");
  ASSERT_TRUE(apply_patch);
  EXPECT_EQ(apply_patch->status, 415);
}

// JSON Patches as the 1.20 server applies them: a failed test changes nothing and answers 422
// without naming a field; testing an absent list for null passes; an empty list, or an empty
// value of a taint, is stored as none.
TEST_F(KubeServerTest, JsonPatchTestsThenWrites) {
  const json taint = {{"key", "k"}, {"effect", "NoSchedule"}};
  const json other = {{"key", "o"}, {"effect", "NoExecute"}};
  const json blank = {{"key", "e"}, {"value", ""}, {"effect", "NoSchedule"}};
  // Builds a compare-and-set: the test operation guards the add that follows it. Adding to a path
  // that already exists replaces the whole list there, so `value` is the complete new set of
  // taints.
  auto ops = [](const json& tested, const json& value) {
    return json::array({{{"op", "test"}, {"path", "/spec/taints"}, {"value", tested}},
                        {{"op", "add"}, {"path", "/spec/taints"}, {"value", value}}});
  };
  struct Case {
    std::string name;
    json patch;
    int status;
    json taints;  // afterwards; null when the node has none
  };
  // Order matters: the cases run against one node, and each starts from the taints the previous
  // one left. The list goes from none to [taint], stays so through the two 422s, then becomes
  // [other], the blank taint without its value, [other] again and finally none. The last case must
  // leave it at none.
  const std::vector<Case> cases = {
      {"null test of no taints", ops(nullptr, json::array({taint})), 200, json::array({taint})},
      {"null test of taints", ops(nullptr, json::array({other})), 422, json::array({taint})},
      {"stale test", ops(json::array({other}), json::array()), 422, json::array({taint})},
      {"matching test", ops(json::array({taint}), json::array({other})), 200, json::array({other})},
      {"empty value left out", ops(json::array({other}), json::array({blank})), 200,
       json::array({{{"key", "e"}, {"effect", "NoSchedule"}}})},
      {"tested as stored",
       ops(json::array({{{"key", "e"}, {"effect", "NoSchedule"}}}), json::array({other})), 200,
       json::array({other})},
      {"emptied", ops(json::array({other}), json::array()), 200, nullptr},
      {"not a list of operations", json::object(), 400, nullptr},
  };
  server_.Store("nodes", Node("n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_.Patch("/api/v1/nodes/n", c.patch.dump(), "application/json-patch+json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 422) {
      const json status = json::parse(res->body);
      EXPECT_EQ(status["reason"], "Invalid");
      EXPECT_EQ(status["message"],
                "the server rejected our request due to an error in our request");
      EXPECT_FALSE(status.contains("details"));
    }
    // An absent list reads as null here, which matches the nullptr in the cases that expect no
    // taints.
    EXPECT_EQ(server_.Get("nodes", "", "n")->at("spec").value("taints", json()), c.taints);
  }
}

TEST_F(KubeServerTest, PutNeedsTheCurrentResourceVersion) {
  json node = server_.Store("nodes", Node("n"));
  node["spec"]["taints"] = json::array({{{"key", "k"}, {"effect", "NoSchedule"}}});
  auto put = [&](const json& body) {
    auto res = client_.Put("/api/v1/nodes/n", body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res->status;
  };
  json without = node;
  without["metadata"].erase("resourceVersion");
  // A missing version is an invalid request, not a conflict, and writes nothing, so the version in
  // `node` is still current for the next put.
  EXPECT_EQ(put(without), 422);
  EXPECT_EQ(put(node), 200);
  // The content equals what is stored by now, yet the answer is a conflict: the version check
  // comes before any no-op treatment.
  EXPECT_EQ(put(node), 409);  // its resourceVersion is now stale
  EXPECT_EQ(server_.Get("nodes", "", "n")->at("spec")["taints"][0]["key"], "k");
}

TEST_F(KubeServerTest, WatchFromResourceVersionReplaysThenFollows) {
  // The version of a's own ADDED event. A watch from here starts with the event after it, so
  // "ADDED a" must not appear below.
  const std::string start = server_.Store("nodes", Node("a"))["metadata"]["resourceVersion"];
  server_.Store("nodes", Node("b"));
  server_.Store("nodes", Node("a", {{"x", "y"}}));
  server_.Delete("nodes", "", "b");
  // Runs beside the blocking read, so that c and the bookmark arrive on a stream that has already
  // opened. timeoutSeconds=1 then ends that stream.
  std::thread later([&] {
    server_.WaitForOpenWatches(1, 5s);
    server_.Store("nodes", Node("c"));
    server_.SendBookmarks();
  });
  const auto lines = WatchLines(
      "/api/v1/nodes?watch=true&allowWatchBookmarks=true&timeoutSeconds=1&"
      "resourceVersion=" +
      start);
  later.join();
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    const json event = json::parse(line);
    seen.push_back(event["type"].get<std::string>() + " " +
                   event["object"]["metadata"].value("name", ""));
  }
  // The first three events are replayed from history and the last two follow live. A bookmark's
  // object has no name, hence the trailing space.
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED b", "MODIFIED a", "DELETED b", "ADDED c",
                                            "BOOKMARK "}));
  EXPECT_EQ(json::parse(lines.back())["object"]["metadata"]["resourceVersion"],
            server_.ResourceVersion());
}

TEST_F(KubeServerTest, WatchFaults) {
  const std::string rv = server_.Store("nodes", Node("a"))["metadata"]["resourceVersion"];
  const std::string path = "/api/v1/nodes?watch=true&timeoutSeconds=1&resourceVersion=" + rv;

  // The fault count defaults to 1, so each injected fault is spent by the one watch that follows
  // it.
  server_.FailNextWatches({WatchFault::Kind::kHttpStatus, 410, "gone"});
  auto res = client_.Get(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410);

  server_.FailNextWatches({WatchFault::Kind::kErrorEvent, 500, "etcd is sad"});
  auto lines = WatchLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["object"]["message"], "etcd is sad");

  // After the bad line the stream carries on as usual, but nothing has changed since rv, so it
  // stays silent until timeoutSeconds ends it. That is why one line is expected.
  server_.FailNextWatches({WatchFault::Kind::kGarbageLine});
  lines = WatchLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(json::accept(lines[0]));

  // Moves the latest version past rv, so that compacting drops an event a watch from rv would
  // still need.
  server_.Store("nodes", Node("b"));
  server_.Compact();  // the history no longer reaches back to rv
  lines = WatchLines(path);
  ASSERT_EQ(lines.size(), 1u);
  const json expired = json::parse(lines[0]);
  EXPECT_EQ(expired["type"], "ERROR");
  // Here the 410 arrives as an event inside the stream, unlike the injected HTTP status 410 above.
  EXPECT_EQ(expired["object"]["code"], 410);
}

TEST_F(KubeServerTest, DropEndsOpenWatches) {
  std::thread dropper([&] {
    // Waits for both watches, since a drop ends just those open at that moment. Neither has a
    // timeoutSeconds, so one that opened after the drop would keep its reader waiting.
    ASSERT_TRUE(server_.WaitForOpenWatches(2, 5s));
    server_.DropWatches();
  });
  std::thread other([&] {
    // A client of its own, so that this stream can be open while client_ is reading the other.
    httplib::Client c("127.0.0.1", server_.Port());
    c.Get("/api/v1/nodes?watch=true&resourceVersion=1", [](const char*, size_t) { return true; });
  });
  // Version 1 lies below the server's starting version, but nothing has been compacted, so the
  // watch opens normally and stays silent instead of answering 410.
  WatchLines("/api/v1/nodes?watch=true&resourceVersion=1");
  other.join();
  dropper.join();
  EXPECT_EQ(server_.CountRequests("GET", "/api/v1/nodes", "watch"), 2);
}

TEST_F(KubeServerTest, CreateNodesMakesRealisticNodes) {
  server_.CreateNodes(3, "scale-");
  const json list = GetJson("/api/v1/nodes");
  ASSERT_EQ(list["items"].size(), 3u);
  const json& node = list["items"][0];
  EXPECT_GE(node["metadata"]["labels"].size(), 30u);
  EXPECT_FALSE(node["spec"]["taints"].empty());
  // Measured on the compact dump, without whitespace. The bound sits below the nominal 10 KB to
  // leave room for small changes in the node's shape.
  EXPECT_GT(node.dump().size(), 8000u);
}

}  // namespace
}  // namespace norvane::testing
