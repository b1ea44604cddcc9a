// The client against the real Kubernetes API server of NORVANE_TEST_KUBECONFIG.

#include "kube/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "pki/test_pki.h"
#include "support/temp_dir.h"

namespace norvane::kube {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class KubeApiTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so tests can use `client_`
  // without checking it for null.
  void SetUp() override {
    const char* path = std::getenv("NORVANE_TEST_KUBECONFIG");
    // A variable that is set but empty counts as unset.
    if (path == nullptr || *path == '\0') {
      GTEST_SKIP() << "NORVANE_TEST_KUBECONFIG not set: no Kubernetes API server to test against";
    }
    kubeconfig_ = path;
    auto config = LoadKubeconfig(kubeconfig_);
    ASSERT_TRUE(config.ok()) << config.error().message();
    config_ = *config;
    client_ = Build(config_);
    ASSERT_NE(client_, nullptr);
  }

  // GoogleTest calls this even after a skip or a failure in SetUp. `client_` may be null then, but
  // `created_` is still empty, so the loop never touches it. A 404 is accepted because an object
  // may never have been stored, or may be gone already.
  void TearDown() override {
    for (const std::string& path : created_) {
      const Status status = client_->Delete(path);
      EXPECT_TRUE(status.ok() || status.error().http_status() == 404)
          << path << ": " << status.error().message();
    }
  }

  // Returns null on failure, after recording it with ADD_FAILURE; the ASSERT macros cannot be used
  // in a function that returns a value. Callers check for null where they need to stop.
  static std::shared_ptr<RestClient> Build(const RestConfig& config) {
    auto client = RestClient::New(config, RealEnv());
    if (!client.ok()) ADD_FAILURE() << client.error().message();
    return client.ok() ? *client : nullptr;
  }

  // A name no other test run uses.
  static std::string Unique(const std::string& what) {
    // The process id separates test processes running side by side, and the counter separates
    // calls within one process: process 41 gets "norvane-kc-41-1-a", then "norvane-kc-41-2-b". The
    // counter is static, so it goes on across the tests of a process.
    static std::atomic<int> counter{0};
    return "norvane-kc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           what;
  }

  // Returns the stored Node's JSON, or an empty string after recording a failure, so the calling
  // test runs on.
  std::string CreateNode(const std::string& name, const json& labels = json::object(),
                         const json& taints = json::array()) {
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", name}, {"labels", labels}}},
                 {"spec", {{"taints", taints}}}};
    auto created = client_->Post("/api/v1/nodes", node.dump());
    EXPECT_TRUE(created.ok()) << created.error().message();
    // Noted whether or not the POST succeeded: a request that failed on the way back may still
    // have created the node, and TearDown tolerates a 404.
    created_.push_back("/api/v1/nodes/" + name);
    return created.ok() ? *created : "";
  }

  // A failed read is recorded and gives a null JSON value, so a comparison on its fields fails in
  // the test instead of parsing an error.
  json GetNode(const std::string& name) {
    auto got = client_->GetNode(name);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? json::parse(*got) : json();
  }

  std::string kubeconfig_;
  // The configuration as loaded; tests that need another one change a copy.
  RestConfig config_;
  std::shared_ptr<RestClient> client_;
  // API paths of the objects to delete in TearDown. Tests that post something other than a node
  // add its path themselves.
  std::vector<std::string> created_;
};

// Both nodes carry a label whose value is unique to this run, so the selector hides whatever other
// nodes the cluster has.
TEST_F(KubeApiTest, CreatesAndListsNodesPageByPage) {
  const std::string run = Unique("run");
  const std::string a = Unique("a"), b = Unique("b");
  CreateNode(a, {{"norvane-test-run", run}});
  CreateNode(b, {{"norvane-test-run", run}});

  // Through the public factory as the daemon builds it.
  auto client = NewClientFromKubeconfig(kubeconfig_, RealEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::set<std::string> names;
  std::string next;
  // With limit=1 and two matching nodes, the first page carries one node and a continue token and
  // the second carries the other. The bound of three pages stops the loop if the server kept
  // handing out tokens.
  for (int page = 0; page < 3; ++page) {
    // The '=' inside the selector is escaped as %3D, since it belongs to the value of the query
    // parameter.
    std::string path = "/api/v1/nodes?limit=1&labelSelector=norvane-test-run%3D" + run;
    if (!next.empty()) path += "&continue=" + next;
    auto list = (*client)->Get(path);
    ASSERT_TRUE(list.ok()) << list.error().message();
    const json doc = json::parse(*list);
    for (const json& item : doc["items"]) names.insert(item["metadata"]["name"].get<std::string>());
    // The last page has no token or an empty one; value() gives "" for both.
    next = doc["metadata"].value("continue", "");
    if (next.empty()) break;
  }
  EXPECT_EQ(names, (std::set<std::string>{a, b}));
}

// Writes a kubeconfig with the same server and CA but a token file as its only credential, then
// reads a node through it. The second half replaces the token to see the server turn the request
// down.
TEST_F(KubeApiTest, BearerTokenKubeconfigWorks) {
  const fs::path dir = fs::path(kubeconfig_).parent_path();
  const fs::path token = dir / "pki/admin.token", ca = dir / "pki/ca.crt";
  // Not every test cluster keeps these files beside its kubeconfig, so their absence skips the
  // test instead of failing it.
  if (!fs::exists(token) || !fs::exists(ca)) {
    GTEST_SKIP() << "no " << token << " or " << ca << " beside the kubeconfig";
  }
  const std::string name = Unique("token");
  CreateNode(name);
  const testing::TempDir temp;
  const fs::path file = temp.Path("token.conf");
  std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: t\n"
                         "contexts: [{name: t, context: {cluster: c, user: u}}]\n"
                         "clusters: [{name: c, cluster: {server: '"
                      << config_.Server << "', certificate-authority: '" << ca.string()
                      << "'}}]\nusers: [{name: u, user: {tokenFile: '" << token.string()
                      << "'}}]\n";
  auto config = LoadKubeconfig(file.string());
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Without a client certificate, a successful read can only be owed to the token.
  ASSERT_TRUE(config->CertData.empty());
  auto client = Build(*config);
  ASSERT_NE(client, nullptr);
  auto got = client->GetNode(name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(json::parse(*got)["metadata"]["name"], name);

  config->BearerToken = "not-the-token";
  auto refused = Build(*config)->GetNode(name);
  ASSERT_FALSE(refused.ok());
  // The refusal comes from the server as an HTTP answer, so it has a status and the server's own
  // text, unlike the TLS failures in the certificate test.
  EXPECT_EQ(refused.error().http_status(), 401);
  EXPECT_EQ(refused.error().message(), "Unauthorized");
}

// Runs one GET for each variation of the TLS settings. The expected text is only a part of the
// message, as the rest is worded by the TLS library.
TEST_F(KubeApiTest, VerifiesTheServerCertificate) {
  struct Case {
    std::string name;
    std::function<void(RestConfig&)> change;
    std::string want;  // a part of the error; empty for success
  };
  const std::string other_ca = testing::MakeSelfSignedCA("not the cluster CA").cert_pem;
  const std::vector<Case> cases = {
      {"the kubeconfig as it is", [](RestConfig&) {}, ""},
      {"a CA that did not sign the server", [&](RestConfig& c) { c.CAData = other_ca; },
       "certificate"},
      {"the system roots only", [](RestConfig& c) { c.CAData.clear(); }, "certificate"},
      {"a server name the certificate names", [](RestConfig& c) { c.TLSServerName = "kubernetes"; },
       ""},
      {"a server name the certificate does not name",
       [](RestConfig& c) { c.TLSServerName = "wrong.example"; }, "wrong.example"},
      {"no verification when the kubeconfig says so",
       [&](RestConfig& c) {
         // The CA is cleared as well, so success here cannot come from ordinary verification.
         c.CAData.clear();
         c.Insecure = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's change does not reach the next.
    RestConfig config = config_;
    c.change(config);
    auto client = Build(config);
    ASSERT_NE(client, nullptr);
    auto got = client->Get("/api/v1/namespaces/kube-system");
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
      // The handshake fails before any HTTP answer exists, hence no status.
      EXPECT_EQ(got.error().http_status(), 0);
    }
  }
}

// Runs the watch on a thread of its own, because Watch blocks its caller until the stream ends,
// while the test thread creates and then patches the node.
TEST_F(KubeApiTest, WatchDeliversAddedAndModified) {
  const std::string name = Unique("watched");
  auto list = client_->Get("/api/v1/nodes?limit=1");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The watch starts from this version, taken before the node exists. The server replays later
  // changes, so both events arrive even if the thread connects after the node was created and
  // patched.
  const std::string rv = json::parse(*list)["metadata"]["resourceVersion"];

  std::mutex mutex;
  std::vector<std::string> events;  // "TYPE name" of this test's node
  StopSignal stop;
  Status watch_status;
  std::thread watcher([&] {
    watch_status = client_->Watch(
        "/api/v1/nodes?watch=1&allowWatchBookmarks=true&timeoutSeconds=60&resourceVersion=" + rv +
            "&fieldSelector=metadata.name%3D" + name,
        [&](std::string_view line) {
          const json event = json::parse(line);
          // Bookmarks only move the resource version forward and may come at any time, so counting
          // them would make the expected list unpredictable.
          if (event["type"] == "BOOKMARK") return;
          // The callback runs on the watcher thread while `seen` reads the list from the test
          // thread.
          std::lock_guard lock(mutex);
          events.push_back(event["type"].get<std::string>() + " " +
                           event["object"]["metadata"]["name"].get<std::string>());
        },
        stop);
  });
  CreateNode(name, {{"step", "1"}});
  EXPECT_TRUE(
      client_->PatchNode(name, PatchType::kMerge, R"({"metadata":{"labels":{"step":"2"}}})").ok());
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return events.size() >= 2;
  };
  // Waits at most 200 times 50 ms, about 10 s of sleeping. If the events do not come, the test
  // goes on and the final comparison shows which are absent.
  for (int i = 0; i < 200 && !seen(); ++i) std::this_thread::sleep_for(50ms);
  // Closing must come before the join, or the join would wait for the server's own 60 s timeout.
  // Joining first also makes it sound to read `watch_status` and `events` without the lock.
  stop.Close();
  watcher.join();
  EXPECT_TRUE(watch_status.ok()) << watch_status.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{"ADDED " + name, "MODIFIED " + name}));
}

// In a merge patch null deletes a key, and keys left out stay as they are: {keep:1, drop:2}
// patched with {drop:null, add:3} leaves {keep:1, add:3}.
TEST_F(KubeApiTest, MergePatchRemovesALabelGivenAsNull) {
  const std::string name = Unique("labels");
  CreateNode(name, {{"keep", "1"}, {"drop", "2"}});
  const Status status = client_->PatchNode(name, PatchType::kMerge,
                                           R"({"metadata":{"labels":{"drop":null,"add":"3"}}})");
  ASSERT_TRUE(status.ok()) << status.error().message();
  const json labels = GetNode(name)["metadata"]["labels"];
  EXPECT_EQ(labels, (json{{"keep", "1"}, {"add", "3"}}));
}

// Node taints have no merge key in the Kubernetes API, so a strategic merge swaps the whole list:
// "one" and "two" are gone and only "three" is left. Code that patches taints must therefore send
// every taint it wants to keep.
TEST_F(KubeApiTest, StrategicMergePatchReplacesTheTaintList) {
  const std::string name = Unique("taints");
  CreateNode(name, json::object(),
             {{{"key", "one"}, {"effect", "NoSchedule"}},
              {{"key", "two"}, {"value", "v"}, {"effect", "NoExecute"}}});
  const Status status = client_->PatchNode(
      name, PatchType::kStrategicMerge,
      R"({"spec":{"taints":[{"key":"three","value":"x","effect":"PreferNoSchedule"}]}})");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(GetNode(name)["spec"]["taints"],
            (json{{{"key", "three"}, {"value", "x"}, {"effect", "PreferNoSchedule"}}}));
}

TEST_F(KubeApiTest, UpdateOfAStaleObjectIsAConflict) {
  const std::string name = Unique("update");
  CreateNode(name, {{"step", "1"}});
  // Keeps the resourceVersion of this moment; the patch below moves the stored object past it.
  json stale = GetNode(name);
  ASSERT_TRUE(
      client_->PatchNode(name, PatchType::kMerge, R"({"metadata":{"labels":{"step":"2"}}})").ok());

  stale["metadata"]["labels"]["step"] = "stale";
  // Sends the outdated resourceVersion back, which the server answers with 409 instead of
  // overwriting step "2".
  const Status conflict = client_->UpdateNode(name, stale.dump());
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(IsConflict(conflict.error())) << conflict.error().message();
  EXPECT_NE(conflict.error().message().find("the object has been modified"), std::string::npos)
      << conflict.error().message();

  // The way out of a conflict: read again, apply the change to the new copy and send that.
  json fresh = GetNode(name);
  fresh["metadata"]["labels"]["step"] = "3";
  const Status updated = client_->UpdateNode(name, fresh.dump());
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(GetNode(name)["metadata"]["labels"]["step"], "3");
}

TEST_F(KubeApiTest, CreatingAnObjectThatExistsIsAConflict) {
  const std::string name = Unique("lease");
  const std::string collection = "/apis/coordination.k8s.io/v1/namespaces/kube-system/leases";
  const json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                      {"kind", "Lease"},
                      {"metadata", {{"name", name}}},
                      {"spec", {{"holderIdentity", "a"}}}};
  // Called through the base class, whose default Post fails, so success shows that the REST client
  // overrides it.
  Client& client = *client_;
  auto created = client.Post(collection, lease.dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Noted only after the ASSERT, so TearDown deletes a lease that is known to exist.
  created_.push_back(collection + "/" + name);
  const json stored = json::parse(*created);
  EXPECT_EQ(stored["spec"]["holderIdentity"], "a");
  // The answer is the stored object: a resourceVersion was not sent and can only come from the
  // server.
  EXPECT_FALSE(stored["metadata"].value("resourceVersion", "").empty());

  auto again = client.Post(collection, lease.dump());
  ASSERT_FALSE(again.ok());
  // The same 409 as for a stale update; only the message tells the two apart.
  EXPECT_TRUE(IsConflict(again.error())) << again.error().message();
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos)
      << again.error().message();
}

// Compares whole messages, so the test also fails if the client adds a prefix of its own to the
// server's text.
TEST_F(KubeApiTest, MissingObjectsCarryTheServerMessage) {
  const std::string name = Unique("missing");
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;
  };
  // Reduces a Result to its Status, so that reads and patches fit the same `call` type.
  auto drop = [](const Result<std::string>& r) { return r.ok() ? OkStatus() : Status(r.error()); };
  const std::vector<Case> cases = {
      {"get node", [&] { return drop(client_->GetNode(name)); },
       "nodes \"" + name + "\" not found"},
      {"patch node", [&] { return client_->PatchNode(name, PatchType::kMerge, "{}"); },
       "nodes \"" + name + "\" not found"},
      {"get config map", [&] { return drop(client_->GetConfigMap("kube-system", name)); },
       "configmaps \"" + name + "\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = c.call();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.want);
    EXPECT_EQ(status.error().http_status(), 404);
    EXPECT_FALSE(IsConflict(status.error()));
  }
}

TEST_F(KubeApiTest, GetsAConfigMap) {
  const std::string name = Unique("cm");
  const json cm = {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                   {"data", {{"config", "a: 1\n"}}}};
  auto created = client_->Post("/api/v1/namespaces/kube-system/configmaps", cm.dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Registered by hand, as only CreateNode does this by itself.
  created_.push_back("/api/v1/namespaces/kube-system/configmaps/" + name);
  auto got = client_->GetConfigMap("kube-system", name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(json::parse(*got)["data"], (json{{"config", "a: 1\n"}}));
}

// Twelve threads share one client, each sending ten reads and one patch: 120 reads and 12 patches
// in all. Failures are counted in an atomic and checked once after the threads are joined.
TEST_F(KubeApiTest, ServesManyThreadsAtOnce) {
  const std::string name = Unique("busy");
  CreateNode(name);
  constexpr int kThreads = 12;
  constexpr int kRequests = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string patch =
          R"({"metadata":{"labels":{"thread-)" + std::to_string(t) + R"(":"done"}}})";
      for (int i = 0; i < kRequests; ++i) {
        auto got = client_->GetNode(name);
        if (!got.ok() || json::parse(*got)["metadata"]["name"] != name) ++failures;
      }
      if (!client_->PatchNode(name, PatchType::kMerge, patch).ok()) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The node was created without labels, so one per thread makes exactly 12; fewer would mean a
  // lost patch.
  EXPECT_EQ(GetNode(name)["metadata"]["labels"].size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace norvane::kube
