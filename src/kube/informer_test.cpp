#include "kube/informer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "fake_env/fake_env.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "kube/runtime.h"
#include "kube_server/kube_server.h"
#include "support/log_capture.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::kube {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using norvane::testing::KubeRequest;
using norvane::testing::KubeServer;
using norvane::testing::WatchFault;
using SteadyClock = std::chrono::steady_clock;

json NodeJson(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"taints", json::array({{{"key", "k"}, {"effect", "NoSchedule"}}})}}}};
}

// What the callbacks saw, as "add n1@1001", "update n1@1001->1004", "delete n2@1005".
class Recorder {
 public:
  ResourceEventHandlerFuncs Funcs() {
    return {[this](const ObjectPtr& obj) { Record("add " + Name(obj)); },
            [this](const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
              Record("update " + Name(old_obj) + "->" + new_obj->Metadata.ResourceVersion);
              std::lock_guard lock(mu_);
              if (old_obj == new_obj) ++resyncs_;
            },
            [this](const ObjectPtr& obj) { Record("delete " + Name(obj)); },
            [this](bool first_list) {
              std::lock_guard lock(mu_);
              all_delivered_.push_back((first_list ? "list:" : "resync:") +
                                       std::to_string(events_.size()));
            }};
  }

  // Each end of a first list or a resync, as "list:<events seen by then>".
  std::vector<std::string> AllDelivered() {
    std::lock_guard lock(mu_);
    return all_delivered_;
  }

  // Waits until at least `n` events were seen; returns them all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
  }

  // Waits until at least `n` updates with the same old and new object were seen.
  bool WaitForResyncs(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return resyncs_ >= n; });
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  static std::string Name(const ObjectPtr& obj) {
    return obj->Metadata.Name + "@" + obj->Metadata.ResourceVersion;
  }
  void Record(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> all_delivered_;
  int resyncs_ = 0;
};

std::string Rv(const json& object) { return object["metadata"]["resourceVersion"]; }

// A client that notes the fake time of every list and watch it sends.
class StampingClient final : public Client {
 public:
  StampingClient(std::shared_ptr<Client> inner, std::shared_ptr<Env> env)
      : inner_(std::move(inner)), env_(std::move(env)) {}

  Result<std::string> Get(std::string_view path) override {
    Stamp();
    return inner_->Get(path);
  }
  Result<std::string> Patch(std::string_view path, PatchType type, std::string_view body) override {
    return inner_->Patch(path, type, body);
  }
  Result<std::string> Put(std::string_view path, std::string_view body) override {
    return inner_->Put(path, body);
  }
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    Stamp();
    return inner_->Watch(path, on_line, stop);
  }

  std::vector<Env::MonoTime> Stamps() const {
    std::lock_guard lock(mu_);
    return stamps_;
  }

 private:
  void Stamp() {
    std::lock_guard lock(mu_);
    stamps_.push_back(env_->MonoNow());
  }

  const std::shared_ptr<Client> inner_;
  const std::shared_ptr<Env> env_;
  mutable std::mutex mu_;
  std::vector<Env::MonoTime> stamps_;
};

// Moves a fake clock on while it lives, `step` per millisecond, so back-offs and periods pass
// without the test waiting for them.
class ClockDriver {
 public:
  ClockDriver(std::shared_ptr<norvane::testing::FakeEnv> env, std::chrono::milliseconds step)
      : thread_([this, env, step] {
          while (!stop_.WaitFor(1ms)) env->Advance(step);
        }) {}
  ~ClockDriver() {
    stop_.Close();
    thread_.join();
  }

 private:
  StopSignal stop_;
  std::thread thread_;
};

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/norvane-informer-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_TRUE(server_.WriteKubeconfig(dir_ / "kubeconfig").ok());
    Result<std::shared_ptr<Client>> client =
        NewClientFromKubeconfig(dir_ / "kubeconfig", RealEnv());
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = *client;
    Result<log::Logger> logger = log::InitLogger({.File = (dir_ / "log.json").string()});
    ASSERT_TRUE(logger.ok()) << logger.error().message();
    log_.emplace(*logger);
  }

  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  // Back-offs, periods and the watch time-outs run on a fake clock that moves on its own;
  // tests of watches given up for silence and of stopping keep the real one.
  void UseRealClock() { fake_env_.reset(); }

  // Informs on the Nodes, or on the Secrets of kube-system.
  void Start(bool secrets = false, std::chrono::milliseconds resync = 0ms) {
    std::shared_ptr<Env> env = RealEnv();
    std::shared_ptr<Client> client = client_;
    if (fake_env_) {
      env = fake_env_;
      stamping_ = std::make_shared<StampingClient>(client_, env);
      client = stamping_;
      driver_.emplace(fake_env_, clock_step_);
    }
    informer_ = secrets ? NewSecretInformer(client, "kube-system", resync, *log_, env, options_)
                        : NewNodeInformer(client, resync, *log_, env, options_);
    informer_->AddEventHandler(recorder_.Funcs());
    runner_ = std::thread([this] { informer_->Run(stop_); });
  }

  void Stop() {
    stop_.Close();
    if (runner_.joinable()) runner_.join();
    driver_.reset();
  }

  bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = SteadyClock::now() + 20s;
    while (!condition()) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool WaitForSync() {
    return WaitUntil([&] { return informer_->HasSynced(); });
  }

  // The informer's client goes through `proxy` to the server, each request but a watch
  // bounded by `timeout`.
  void ConnectThrough(const norvane::testing::TcpProxy& proxy,
                      std::chrono::milliseconds timeout = 30s) {
    std::string kubeconfig;
    {
      std::ifstream in(dir_ / "kubeconfig");
      kubeconfig.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string port = std::to_string(server_.Port());
    kubeconfig.replace(kubeconfig.find(port), port.size(), std::to_string(proxy.Port()));
    std::ofstream(dir_ / "kubeconfig") << kubeconfig;
    Result<RestConfig> config = LoadKubeconfig(dir_ / "kubeconfig");
    ASSERT_TRUE(config.ok()) << config.error().message();
    config->Timeout = timeout;
    Result<std::shared_ptr<RestClient>> client = RestClient::New(*config, RealEnv());
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = *client;
  }

  // On the fake clock, `at` is the fake time at which the informer sent the request.
  std::vector<KubeRequest> Requests(const std::string& path, bool watches) const {
    std::vector<KubeRequest> all = server_.Requests();
    if (stamping_) {
      const std::vector<Env::MonoTime> sent = stamping_->Stamps();
      for (std::size_t i = 0; i < all.size() && i < sent.size(); ++i) all[i].at = sent[i];
    }
    std::vector<KubeRequest> out;
    for (const KubeRequest& r : all) {
      if (r.path == path && (r.params.count("watch") != 0) == watches) out.push_back(r);
    }
    return out;
  }

  // (msg, error) of the logged lines of a level.
  std::vector<std::pair<std::string, std::string>> Logged(const std::string& level) const {
    log_->Sync();
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& line : ::norvane::testing::ReadLogLines(dir_ / "log.json")) {
      if (line["level"] == level) out.emplace_back(line["msg"], line.value("error", ""));
    }
    return out;
  }

  KubeServer server_;
  fs::path dir_;
  std::shared_ptr<Client> client_;
  std::optional<log::Logger> log_;
  // On the fake clock no watch goes silent for long enough to be given up.
  InformerOptions options_{
      .initial_backoff = 100ms, .max_backoff = 1s, .watch_silence_limit = 1h, .page_size = 2};
  std::shared_ptr<norvane::testing::FakeEnv> fake_env_ =
      std::make_shared<norvane::testing::FakeEnv>();
  std::shared_ptr<StampingClient> stamping_;
  // Fake time per real millisecond. Tests that judge how long a request took on the fake
  // clock slow it down, so that a loaded machine does not stretch a request past a limit.
  std::chrono::milliseconds clock_step_ = 50ms;
  std::optional<ClockDriver> driver_;
  Recorder recorder_;
  std::shared_ptr<SharedInformer> informer_;
  StopSignal stop_;
  std::thread runner_;
};

TEST_F(InformerTest, ListsInPagesDeliversAddsThenSyncsAndWatchesFromTheListVersion) {
  server_.Store("nodes", NodeJson("n0", {{"tier", "web"}}));
  server_.Store("nodes", NodeJson("n1"));
  const json n2 = server_.Store("nodes", NodeJson("n2"));
  Start();
  ASSERT_TRUE(WaitForSync());
  // Synced means delivered: the adds are all there already.
  EXPECT_EQ(recorder_.Events(),
            (std::vector<std::string>{"add n0@1001", "add n1@1002", "add n2@1003"}));

  const auto lists = Requests("/api/v1/nodes", false);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Param("limit"), "2");
  EXPECT_EQ(lists[0].Param("continue"), "");
  EXPECT_NE(lists[1].Param("continue"), "");  // sent escaped, received intact

  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  const auto watches = Requests("/api/v1/nodes", true);
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].Param("resourceVersion"), Rv(n2));
  EXPECT_EQ(watches[0].Param("allowWatchBookmarks"), "true");
  const int timeout = std::stoi(watches[0].Param("timeoutSeconds"));
  EXPECT_GE(timeout, 300);
  EXPECT_LT(timeout, 600);

  Result<ObjectPtr> cached = informer_->GetByKey("n0");
  ASSERT_TRUE(cached.ok());
  ASSERT_NE(*cached, nullptr);
  EXPECT_EQ((*cached)->Metadata.Labels.at("tier"), "web");
  EXPECT_EQ(dynamic_cast<const Node&>(**cached).Taints.at(0).Key, "k");
  EXPECT_EQ(*informer_->GetByKey("missing"), nullptr);
  EXPECT_EQ(informer_->List().size(), 3u);
}

// The cache a controller holds stays readable after the informer that filled it is gone.
TEST_F(InformerTest, StoreOutlivesTheInformer) {
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  std::shared_ptr<const StoreReader> store = informer_->GetStore();
  Stop();
  informer_.reset();
  EXPECT_EQ(store->List().size(), 1u);
  Result<ObjectPtr> cached = store->GetByKey("n0");
  ASSERT_TRUE(cached.ok());
  EXPECT_NE(*cached, nullptr);
}

TEST_F(InformerTest, DeliversWatchEventsInOrderWithOldAndNew) {
  server_.Store("nodes", NodeJson("n0"));
  server_.Store("nodes", NodeJson("n1"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.Store("nodes", NodeJson("n2"));                // 1003
  server_.Store("nodes", NodeJson("n0", {{"a", "b"}}));  // 1004
  server_.Delete("nodes", "", "n1");                     // 1005
  server_.Store("nodes", NodeJson("n0", {{"a", "c"}}));  // 1006
  server_.Delete("nodes", "", "never-there");            // no event
  const auto events = recorder_.WaitFor(6);
  EXPECT_EQ(events, (std::vector<std::string>{"add n0@1001", "add n1@1002", "add n2@1003",
                                              "update n0@1001->1004", "delete n1@1005",
                                              "update n0@1004->1006"}));
  EXPECT_EQ(*informer_->GetByKey("n1"), nullptr);
  EXPECT_EQ((*informer_->GetByKey("n0"))->Metadata.Labels.at("a"), "c");
}

TEST_F(InformerTest, ResyncDeliversEveryCachedObjectAsAnUpdateOfItself) {
  server_.Store("nodes", NodeJson("n0"));
  server_.Store("nodes", NodeJson("n1"));
  Start(false, 100ms);
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(recorder_.WaitForResyncs(4));
  // Two whole rounds after the adds, each object once per round.
  const auto events = recorder_.Events();
  for (std::size_t round = 0; round < 2; ++round) {
    std::vector<std::string> got(events.begin() + 2 + 2 * round, events.begin() + 4 + 2 * round);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"update n0@1001->1001", "update n1@1002->1002"}))
        << "round " << round;
  }
  EXPECT_EQ(Requests("/api/v1/nodes", false).size(), 1u);  // resync never lists
  // Each round's end is told after its last object.
  const auto ends = recorder_.AllDelivered();
  ASSERT_GE(ends.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ends.begin(), ends.begin() + 2),
            (std::vector<std::string>{"list:2", "resync:4"}));
}

TEST_F(InformerTest, DroppedWatchIsResumedFromTheLastVersionWithoutAList) {
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  const std::string seen = Rv(server_.Store("nodes", NodeJson("n1")));
  recorder_.WaitFor(2);
  server_.DropWatches();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() == 2; }));
  server_.Store("nodes", NodeJson("n2"));
  EXPECT_EQ(recorder_.WaitFor(3).back(), "add n2@1003");
  EXPECT_EQ(Requests("/api/v1/nodes", true)[1].Param("resourceVersion"), seen);
  EXPECT_EQ(Requests("/api/v1/nodes", false).size(), 1u);
}

TEST_F(InformerTest, BookmarkMovesTheResumeVersion) {
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  // Another resource moves the global version; only a bookmark tells the node watch.
  const std::string bookmark =
      Rv(server_.Store("secrets", {{"metadata", {{"name", "s"}, {"namespace", "x"}}}}));
  server_.SendBookmarks();
  server_.Compact();  // resuming from before the bookmark would now be too old
  server_.DropWatches();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() == 2; }));
  EXPECT_EQ(Requests("/api/v1/nodes", true)[1].Param("resourceVersion"), bookmark);
  server_.Store("nodes", NodeJson("n1"));
  EXPECT_EQ(recorder_.WaitFor(2).back(), "add n1@1003");
  EXPECT_EQ(Requests("/api/v1/nodes", false).size(), 1u);
}

// While the informer cannot watch, objects change and the history is compacted; the next
// watch is told 410, and the list that follows brings the cache back in line: updates for
// what is still there, adds for what is new, deletes for what vanished.
TEST_F(InformerTest, TooOldResourceVersionListsAgainAndDeletesWhatVanished) {
  server_.Store("nodes", NodeJson("n0"));
  server_.Store("nodes", NodeJson("n1"));
  server_.Store("nodes", NodeJson("n2"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.FailNextWatches({WatchFault::Kind::kHttpStatus, 503, "unavailable"}, 1000);
  server_.DropWatches();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() >= 2; }));
  server_.Delete("nodes", "", "n1");                     // 1004
  server_.Store("nodes", NodeJson("n0", {{"a", "b"}}));  // 1005
  server_.Store("nodes", NodeJson("n3"));                // 1006
  server_.Compact();
  server_.ClearWatchFaults();

  const auto events = recorder_.WaitFor(7);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{"update n0@1001->1005", "update n2@1003->1003", "add n3@1006",
                                      "delete n1@1002"}));
  EXPECT_EQ(Requests("/api/v1/nodes", false).size(), 4u);  // two lists of two pages
  EXPECT_EQ(informer_->List().size(), 3u);
  EXPECT_EQ(*informer_->GetByKey("n1"), nullptr);
  const auto info = Logged("info");
  EXPECT_NE(std::find_if(
                info.begin(), info.end(),
                [](const auto& l) { return l.first == "resource version too old, listing again"; }),
            info.end());
}

TEST_F(InformerTest, HttpGoneOnWatchListsAgain) {
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.FailNextWatches({WatchFault::Kind::kHttpStatus, 410, "too old resource version"});
  server_.DropWatches();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", false).size() == 2; }));
  EXPECT_EQ(recorder_.WaitFor(2).back(), "update n0@1001->1001");
}

TEST_F(InformerTest, CountsWatchRestartsAndRelists) {
  metrics::Counter restarts, relists;
  options_.watch_restarts = &restarts;
  options_.relists = &relists;
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.DropWatches();  // ended: made again from where it was
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return restarts.Value() == 1; })) << restarts.Value();
  EXPECT_EQ(relists.Value(), 0u);

  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.FailNextWatches({WatchFault::Kind::kHttpStatus, 410, "too old resource version"});
  server_.DropWatches();  // ended, then the next watch is told 410
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", false).size() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return relists.Value() == 1 && restarts.Value() == 3; }))
      << relists.Value() << " " << restarts.Value();
}

// A bad stream is logged, waited out with back-off, and the watch resumes where it was.
TEST_F(InformerTest, BadWatchStreamsAreLoggedBackedOffAndResumed) {
  struct Case {
    std::string name;
    WatchFault fault;
    std::string error;  // contained in the logged error
  };
  // Faults made by a function: GCC 12 at -O3 misjudges nested brace-initialised strings here.
  const auto fault = [](WatchFault::Kind kind, std::string message = {}) {
    WatchFault made;
    made.kind = kind;
    if (!message.empty()) made.message = std::move(message);
    return made;
  };
  const std::vector<Case> cases = {
      {"error event", fault(WatchFault::Kind::kErrorEvent, "etcdserver: request timed out"),
       "etcdserver: request timed out"},
      {"garbage line", fault(WatchFault::Kind::kGarbageLine), "decode watch event: "},
      {"server error", fault(WatchFault::Kind::kHttpStatus, "internal trouble"),
       "internal trouble"},
  };
  Start();
  ASSERT_TRUE(WaitForSync());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // An event first, so the watch that is dropped was a healthy one.
    ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
    server_.Store("nodes", NodeJson("n" + std::to_string(i)));
    recorder_.WaitFor(i + 1);
    const std::size_t before = Requests("/api/v1/nodes", true).size();
    server_.FailNextWatches(c.fault);
    server_.DropWatches();
    ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() == before + 2; }));
    const auto all = Requests("/api/v1/nodes", true);
    const KubeRequest& faulty = all[before];
    const KubeRequest& resumed = all[before + 1];
    EXPECT_GE(resumed.at - faulty.at, options_.initial_backoff);
    EXPECT_EQ(resumed.Param("resourceVersion"), faulty.Param("resourceVersion"));
    const auto errors = Logged("error");
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_EQ(errors.back().first, "failed to watch");
    EXPECT_NE(errors.back().second.find(c.error), std::string::npos) << errors.back().second;
  }
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.Store("nodes", NodeJson("last"));
  EXPECT_EQ(recorder_.WaitFor(4).back(), "add last@1004");
  EXPECT_EQ(Requests("/api/v1/nodes", false).size(), 1u);
}

TEST_F(InformerTest, FailingListIsRetriedWithGrowingBackOff) {
  server_.Store("nodes", NodeJson("n0"));
  server_.FailNextLists(3);
  Start();
  ASSERT_TRUE(WaitForSync());
  const auto lists = Requests("/api/v1/nodes", false);
  ASSERT_EQ(lists.size(), 4u);
  for (std::size_t i = 1; i < lists.size(); ++i) {
    EXPECT_GE(lists[i].at - lists[i - 1].at, options_.initial_backoff * (1 << (i - 1)))
        << "wait " << i;
  }
  const auto errors = Logged("error");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& [msg, error] : errors) {
    EXPECT_EQ(msg, "failed to list");
    EXPECT_EQ(error, "injected list failure");
  }
  EXPECT_EQ(recorder_.Events(), std::vector<std::string>{"add n0@1001"});
}

TEST_F(InformerTest, ServerThatEndsEveryWatchAtOnceIsNotAskedInATightLoop) {
  clock_step_ = 2ms;  // "within a second" is then half a second of real time
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.Store("nodes", NodeJson("n0"));  // the first watch is a healthy one
  recorder_.WaitFor(1);
  server_.FailNextWatches({WatchFault::Kind::kEmptyStream}, 3);
  server_.DropWatches();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/nodes", true).size() == 5; }));
  const auto watches = Requests("/api/v1/nodes", true);
  // Watches 1 to 3 ended empty within a second: each a failure, followed by a back-off.
  for (std::size_t i = 2; i < watches.size(); ++i) {
    EXPECT_GE(watches[i].at - watches[i - 1].at, options_.initial_backoff) << "watch " << i;
  }
  const auto errors = Logged("error");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& [msg, error] : errors) {
    EXPECT_EQ(msg, "failed to watch");
    EXPECT_NE(error.find("very short watch"), std::string::npos) << error;
  }
}

// A watch that brings neither events nor bookmarks is only quiet while the server answers a
// check: it is kept, and nothing is logged as an error.
TEST_F(InformerTest, SilentWatchOfAnAnsweringServerIsKept) {
  UseRealClock();
  options_.watch_silence_limit = 400ms;
  options_.request_timeout = 200ms;
  struct Case {
    std::string name;
    std::function<void()> feed;  // runs every 100 ms while the watch is observed
    bool checked;                // a list of one was sent to check the watch
  };
  int next = 0;
  const std::vector<Case> cases = {
      {"bookmarks", [&] { server_.SendBookmarks(); }, false},
      {"events", [&] { server_.Store("nodes", NodeJson("e" + std::to_string(next++))); }, false},
      {"nothing", [] {}, true},
  };
  auto checks = [&] {
    std::size_t count = 0;
    for (const KubeRequest& r : Requests("/api/v1/nodes", false)) count += r.Param("limit") == "1";
    return count;
  };
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  // A slow machine may have needed more than one try for the first list.
  const std::size_t errors_before = Logged("error").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t watches = Requests("/api/v1/nodes", true).size();
    const std::size_t checked = checks();
    for (int i = 0; i < 12; ++i) {  // three times the limit
      c.feed();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(Requests("/api/v1/nodes", true).size(), watches);
    EXPECT_EQ(checks() > checked, c.checked);
  }
  EXPECT_EQ(Logged("error").size(), errors_before);
  // The kept watch still brings what happens.
  const std::size_t seen = recorder_.Events().size();
  server_.Store("nodes", NodeJson("after"));
  EXPECT_EQ(recorder_.WaitFor(seen + 1).back(), "add after@" + server_.ResourceVersion());
}

// A hung server keeps the connection open and sends nothing, and leaves the check unanswered:
// the watch is given up and made again from where it was instead of waiting on the held
// stream.
TEST_F(InformerTest, WatchOfAFrozenServerIsGivenUp) {
  UseRealClock();
  options_.watch_silence_limit = 300ms;
  options_.request_timeout = 200ms;
  norvane::testing::TcpProxy proxy("127.0.0.1", server_.Port());
  ASSERT_NO_FATAL_FAILURE(ConnectThrough(proxy, options_.request_timeout));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  // A slow machine may have needed more than one try for the first list; only what follows
  // the freeze is this test's.
  auto lists = [&] {
    std::size_t count = 0;
    for (const KubeRequest& r : Requests("/api/v1/nodes", false)) count += r.Param("limit") != "1";
    return count;
  };
  const std::size_t errors_before = Logged("error").size();
  const std::size_t lists_before = lists();
  proxy.Freeze();
  server_.Store("nodes", NodeJson("during"));
  std::this_thread::sleep_for(1s);
  proxy.Resume();
  EXPECT_EQ(recorder_.WaitFor(1).back(), "add during@" + server_.ResourceVersion());
  EXPECT_GE(Requests("/api/v1/nodes", true).size(), 2u);
  const auto errors = Logged("error");
  ASSERT_GT(errors.size(), errors_before);
  const auto& [msg, error] = errors[errors_before];
  EXPECT_EQ(msg, "failed to watch");
  EXPECT_NE(error.find("no event or bookmark for 300 ms and no answer to a check ("),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("the watch is taken for dead"), std::string::npos);
  // The watch resumed from where it was: not listed again.
  EXPECT_EQ(lists(), lists_before);
}

// While the server cannot be reached the retries keep to the lower cap, so the watch is back
// soon after the server is; failures the server answers grow to the full cap.
TEST_F(InformerTest, UnreachableServerIsRetriedAtTheLowerCap) {
  options_ = {.initial_backoff = 100ms,
              .max_backoff = 30s,
              .max_unanswered_backoff = 100ms,
              .watch_silence_limit = 1h,
              .page_size = 2};
  norvane::testing::TcpProxy proxy("127.0.0.1", server_.Port());
  ASSERT_NO_FATAL_FAILURE(ConnectThrough(proxy));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  proxy.Cut();
  const Env::MonoTime cut_at = fake_env_->MonoNow();
  auto refused = [&] {
    std::size_t count = 0;
    for (const auto& [msg, error] : Logged("error")) {
      if (error.find("onnect") != std::string::npos) ++count;
    }
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return refused() >= 10; }));
  // Doubling from 100 ms, ten attempts would need waits of 81 s (100 ms + … + 25.6 s + 30 s);
  // at the lower cap they need 1 s, plus the attempts' own time on the fast fake clock.
  EXPECT_LT(fake_env_->MonoNow() - cut_at, 25s);
  server_.Store("nodes", NodeJson("after"));
  proxy.Resume();
  EXPECT_EQ(recorder_.WaitFor(1).back(), "add after@" + server_.ResourceVersion());
  for (const auto& [msg, error] : Logged("error")) EXPECT_EQ(msg, "failed to watch");
}

TEST_F(InformerTest, SecretsOfOneNamespace) {
  server_.Store("secrets", {{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata", {{"name", "audit"}, {"namespace", "kube-system"}}},
                            {"type", "Opaque"},
                            {"data", {{"host", "ZXhhbXBsZS5jb20="}}}});
  server_.Store("secrets", {{"metadata", {{"name", "audit"}, {"namespace", "default"}}}});
  Start(true);
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  server_.Store("secrets", {{"metadata", {{"name", "other"}, {"namespace", "default"}}}});
  server_.Store("secrets", {{"metadata", {{"name", "b"}, {"namespace", "kube-system"}}}});
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<std::string>{"add audit@1001", "add b@1004"}));
  Result<ObjectPtr> audit = informer_->GetByKey("kube-system/audit");
  ASSERT_TRUE(audit.ok());
  ASSERT_NE(*audit, nullptr);
  EXPECT_EQ(dynamic_cast<const Secret&>(**audit).Data.at("host"), "example.com");
}

TEST_F(InformerTest, RunReturnsSoonAfterStop) {
  UseRealClock();
  server_.Store("nodes", NodeJson("n0"));
  Start();
  ASSERT_TRUE(WaitForSync());
  ASSERT_TRUE(server_.WaitForOpenWatches(1, 10s));
  const auto start = SteadyClock::now();
  Stop();
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

TEST_F(InformerTest, RunReturnsSoonAfterStopWhileBackingOff) {
  UseRealClock();
  options_.initial_backoff = 60s;
  server_.FailNextLists(1);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !Logged("error").empty(); }));
  const auto start = SteadyClock::now();
  Stop();
  EXPECT_LT(SteadyClock::now() - start, 3s);
  EXPECT_FALSE(informer_->HasSynced());
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST(MetaNamespaceKeyFuncTest, Table) {
  auto object = [](std::string ns, std::string name) {
    auto obj = std::make_shared<Secret>();
    obj->Metadata.Namespace = std::move(ns);
    obj->Metadata.Name = std::move(name);
    return ObjectPtr(obj);
  };
  EXPECT_EQ(MetaNamespaceKeyFunc(object("", "node-1")), "node-1");
  EXPECT_EQ(MetaNamespaceKeyFunc(object("kube-system", "audit")), "kube-system/audit");
  EXPECT_EQ(MetaNamespaceKeyFunc(object("kube-system", "")), std::nullopt);
  EXPECT_EQ(MetaNamespaceKeyFunc(nullptr), std::nullopt);
}

// Against the real API server: a Node created, patched and deleted is seen as an add, an
// update with old and new, and a delete.
TEST(InformerRealServerTest, SeesANodeAddedPatchedAndDeleted) {
  const char* kubeconfig = std::getenv("NORVANE_TEST_KUBECONFIG");
  if (kubeconfig == nullptr) {
    GTEST_SKIP() << "NORVANE_TEST_KUBECONFIG not set: no Kubernetes API server to test against";
  }
  Result<RestConfig> config = LoadKubeconfig(kubeconfig);
  ASSERT_TRUE(config.ok()) << config.error().message();
  Result<std::shared_ptr<RestClient>> client = RestClient::New(*config, RealEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string name = fmt::format("norvane-informer-test-{}", ::getpid());
  const std::string path = "/api/v1/nodes/" + name;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto record = [&](std::string event) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(event));
    }
    cv.notify_all();
  };
  auto wait_for = [&](const std::string& event) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s,
                       [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
  };
  std::shared_ptr<SharedInformer> informer =
      NewNodeInformer(*client, 0ms, log::Logger::Discard(), RealEnv());
  informer->AddEventHandler({[&](const ObjectPtr& obj) {
                               if (obj->Metadata.Name == name) record("add");
                             },
                             [&](const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
                               if (new_obj->Metadata.Name != name) return;
                               record(fmt::format("update {}->{}",
                                                  old_obj->Metadata.Labels.count("norvane-test"),
                                                  new_obj->Metadata.Labels.count("norvane-test")));
                             },
                             [&](const ObjectPtr& obj) {
                               if (obj->Metadata.Name == name) record("delete");
                             },
                             nullptr});
  StopSignal stop;
  std::thread runner([&] { informer->Run(stop); });
  const bool synced = WaitForCacheSync(stop, [&] { return informer->HasSynced(); });

  (void)(*client)->Delete(path);  // left over from an interrupted run
  const Result<std::string> created = (*client)->Post(
      "/api/v1/nodes",
      json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}}.dump());
  bool added = false, updated = false, deleted = false;
  if (synced && created.ok()) {
    added = wait_for("add");
    const Status patched = (*client)->PatchNode(
        name, PatchType::kMerge, R"({"metadata":{"labels":{"norvane-test":"yes"}}})");
    EXPECT_TRUE(patched.ok()) << patched.error().message();
    updated = wait_for("update 0->1");
  }
  const Status removed = (*client)->Delete(path);
  if (created.ok()) deleted = wait_for("delete");
  stop.Close();
  runner.join();

  ASSERT_TRUE(synced);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(added);
  EXPECT_TRUE(updated);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(seen.front(), "add");
  EXPECT_EQ(seen.back(), "delete");
}

}  // namespace
}  // namespace norvane::kube
