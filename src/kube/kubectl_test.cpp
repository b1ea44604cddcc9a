/*
 * Checks CheckAndApplyK8sDir on real directories in a temp folder by three results: the returned
 * status, the kubectl calls and the lines in the log file. Most tests put a stub kubectl first on
 * PATH and compare the arguments it recorded; the stop test uses a fake Env instead, so that it
 * can close the signal in the middle of a run. The last fixture runs the real kubectl and skips
 * itself unless the environment names a kubeconfig.
 */
#include "kube/kubectl.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "fake_env/fake_env.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "support/log_capture.h"

namespace norvane::kube {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// The temporary stream closes at the end of the statement, so the text is written out before a
// kubectl started afterwards reads it.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One log line, reduced to what these tests look at.
struct Line {
  std::string level;
  std::string msg;
  std::string key;  // the one field checked
  std::string value;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << "{" << l.level << ", " << l.msg << ", " << l.key << "=" << l.value << "}";
}

// A temp folder holding a manifests directory and the log file of a logger.
class ManifestsDirTest : public ::testing::Test {
 protected:
  // The log file lies beside the manifests directory, not in it. "apply" and "create" are left to
  // the tests, since their absence is one of the cases.
  void SetUp() override {
    char name[] = "/tmp/norvane-kubectl-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    manifests_ = (root_ / "manifests").string();
    fs::create_directory(manifests_);
    Result<log::Logger> logger = log::InitLogger({.File = (root_ / "log.json").string()});
    ASSERT_TRUE(logger.ok()) << logger.error().message();
    log_.emplace(*logger);
  }

  void TearDown() override { fs::remove_all(root_); }

  // The daemon's rule: files whose names begin with "norvane" are its own, never applied.
  Status ApplyManifests(const std::string& manifests_dir) {
    return CheckAndApplyK8sDir(*log_, *RealEnv(), {kubeconfig_, manifests_dir, "norvane"});
  }

  // Lines without `key` are returned too, with "<absent>" as value. An empty result therefore
  // means that nothing was logged, whichever key was asked for.
  std::vector<Line> Lines(const std::string& key) const {
    std::vector<Line> lines;
    for (const nlohmann::json& j : ::norvane::testing::ReadLogLines(root_ / "log.json")) {
      lines.push_back({j["level"], j["msg"], key, j.value(key, std::string("<absent>"))});
    }
    return lines;
  }

  fs::path root_;
  std::string manifests_;
  std::string kubeconfig_;
  std::optional<log::Logger> log_;
};

// Adds a stub kubectl first on PATH that records its calls, and a kubeconfig path full of
// shell metacharacters.
class CheckAndApplyK8sDirTest : public ManifestsDirTest {
 protected:
  // The base class goes first because the paths below lie under root_. No file is created at the
  // kubeconfig path: it only has to arrive as one unchanged argument, which a shell would split or
  // expand.
  void SetUp() override {
    ManifestsDirTest::SetUp();
    kubeconfig_ = (root_ / "admin conf; $(touch x) `y` &.yaml").string();
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(NORVANE_STUBS_DIR) + ":" + old_path_).c_str(), 1);
    setenv("STUB_KUBECTL_LOG", (root_ / "calls").c_str(), 1);
  }

  // Environment variables belong to the whole process: a STUB_KUBECTL_FAIL left behind would make
  // kubectl fail in the next test, or in the next case of a table that calls TearDown and SetUp
  // between cases.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    for (const char* var : {"STUB_KUBECTL_LOG", "STUB_KUBECTL_FAIL", "STUB_KUBECTL_STDERR"}) {
      unsetenv(var);
    }
    ManifestsDirTest::TearDown();
  }

  // Makes kubectl fail on calls with an argument matching the shell pattern.
  void FailKubectlOn(const std::string& pattern, const std::string& stderr_text) {
    setenv("STUB_KUBECTL_FAIL", pattern.c_str(), 1);
    setenv("STUB_KUBECTL_STDERR", stderr_text.c_str(), 1);
  }

  // The stub's file has one argument per line and "---" after each call. The lines a, b, ---, c,
  // --- give {a, b}, {c} and an empty list opened by the last separator, which pop_back removes.
  // With an empty text it removes the initial list, leaving no calls.
  Calls RecordedCalls() const {
    Calls calls(1);
    std::istringstream text(::norvane::testing::ReadFile(root_ / "calls"));
    for (std::string line; std::getline(text, line);) {
      if (line == "---") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }

  // The expected arguments as the stub records them, without the program name. The create step
  // passes the directory itself, so there is one such call however many files it holds.
  std::vector<std::string> CreateCall() const {
    return {"create", "--kubeconfig", kubeconfig_, "-f", manifests_ + "/create"};
  }
  std::vector<std::string> ApplyCall(const std::string& name) const {
    return {"apply", "--kubeconfig", kubeconfig_, "-f", manifests_ + "/apply/" + name};
  }

  std::string old_path_;
};

// Each case builds one state of the two subdirectories. "@" in the expected texts stands for the
// manifests directory, whose random name is known only after SetUp.
TEST_F(CheckAndApplyK8sDirTest, DirectoryChecksAndFailedCreate) {
  enum class Apply { kMissing, kEmptyDir, kFile };
  struct Case {
    std::string name;
    Apply apply;
    bool create;
    std::string fail_pattern;  // kubectl fails on a matching argument
    bool want_create_call;
    std::optional<std::string> want_error;  // relative to the manifests directory
    std::vector<Line> want_lines;           // messages and values relative to it too
  };
  const std::vector<Case> cases = {
      {"no apply directory: the create directory is not examined",
       Apply::kMissing,
       false,
       "",
       false,
       "dir does not exist @/apply",
       {{"error", "dir does not exist @/apply", "path", "@/apply"}}},
      {"no apply directory, create present",
       Apply::kMissing,
       true,
       "",
       false,
       "dir does not exist @/apply",
       {{"error", "dir does not exist @/apply", "path", "@/apply"}}},
      {"no create directory: nothing runs",
       Apply::kEmptyDir,
       false,
       "",
       false,
       "dir does not exist @/create",
       {{"error", "dir does not exist @/create", "path", "@/create"}}},
      {"empty apply directory and a failing create is no failure",
       Apply::kEmptyDir,
       true,
       "create",
       true,
       std::nullopt,
       {{"warn", "failed to create manifests in dir @/create", "error", "kubectl says no\n"}}},
      {"apply path is a file: created, then the listing fails",
       Apply::kFile,
       true,
       "",
       true,
       "failed to read dir @/apply",
       {{"error", "failed to read dir @/apply", "error", "open @/apply: Not a directory"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once. Ending that and starting over gives each case a new
    // folder, log and call file, and clears the failure pattern of the case before.
    TearDown();
    SetUp();
    auto here = [&](std::string text) {
      // Turns "@/apply" into the manifests path followed by "/apply". The loop ends because the
      // path put in contains no "@" itself.
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, manifests_);
      return text;
    };
    if (c.apply == Apply::kEmptyDir) fs::create_directory(manifests_ + "/apply");
    if (c.apply == Apply::kFile) WriteFile(manifests_ + "/apply", "");
    if (c.create) fs::create_directory(manifests_ + "/create");
    if (!c.fail_pattern.empty()) FailKubectlOn(c.fail_pattern, "kubectl says no\n");

    Status status = ApplyManifests(manifests_);

    if (c.want_error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), here(*c.want_error));
    } else {
      EXPECT_TRUE(status.ok()) << status.error().message();
    }
    EXPECT_EQ(RecordedCalls(), c.want_create_call ? Calls{CreateCall()} : Calls{});
    std::vector<Line> want;
    for (const Line& l : c.want_lines) want.push_back({l.level, here(l.msg), l.key, here(l.value)});
    EXPECT_EQ(Lines(want.empty() ? "path" : want[0].key), want);
  }
}

// The expected list follows from '1' < '2' < 'B' < 'N' < 'l' < 'm' < 'x': "10-a.yaml" comes before
// "2-b.yaml", and capitals before small letters. The prefix counts only at the start and in its
// exact case, so "my-norvane.yaml" and "Norvane-upper.yaml" are applied.
TEST_F(CheckAndApplyK8sDirTest, AppliesFilesInByteOrderSkippingFoldersAndNorvaneNames) {
  const std::string apply = manifests_ + "/apply";
  fs::create_directories(manifests_ + "/create");
  fs::create_directories(apply + "/folder");
  WriteFile(apply + "/folder/inner.yaml", "");
  // The listing looks at the type of the link itself, so the link is handed to kubectl like a
  // file, while "folder" is skipped.
  fs::create_directory_symlink("folder", apply + "/link-to-folder");
  // A newline is left out on purpose of the format: the recorded calls hold one argument per line,
  // so it would split this name in two.
  const std::string odd = "x y; rm -rf $(pwd) `id` 'q' \"d\" *|&>.yaml";
  for (const std::string& name :
       {std::string("2-b.yaml"), std::string("B.yaml"), std::string("10-a.yaml"),
        std::string("norvane-self.yaml"), std::string("norvane"), std::string("my-norvane.yaml"),
        std::string("Norvane-upper.yaml"), odd}) {
    WriteFile(apply + "/" + name, "");
  }

  Status status = ApplyManifests(manifests_);

  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(RecordedCalls(),
            (Calls{CreateCall(), ApplyCall("10-a.yaml"), ApplyCall("2-b.yaml"), ApplyCall("B.yaml"),
                   ApplyCall("Norvane-upper.yaml"), ApplyCall("link-to-folder"),
                   ApplyCall("my-norvane.yaml"), ApplyCall(odd)}));
  EXPECT_EQ(Lines("error"), std::vector<Line>{});
}

// The second of three files fails, so 3.yaml must not reach kubectl. The returned message names
// the file, while kubectl's own text appears only in the "error" field of the log line.
TEST_F(CheckAndApplyK8sDirTest, FailureInTheMiddleStopsTheCall) {
  fs::create_directories(manifests_ + "/create");
  fs::create_directories(manifests_ + "/apply");
  for (const char* name : {"1.yaml", "2.yaml", "3.yaml"}) {
    WriteFile(manifests_ + "/apply/" + name, "");
  }
  FailKubectlOn("*/2.yaml", "error: unable to recognize \"2.yaml\"\n");

  Status status = ApplyManifests(manifests_);

  const std::string second = manifests_ + "/apply/2.yaml";
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to apply manifest " + second);
  EXPECT_EQ(RecordedCalls(), (Calls{CreateCall(), ApplyCall("1.yaml"), ApplyCall("2.yaml")}));
  EXPECT_EQ(Lines("error"),
            (std::vector<Line>{{"error", "failed to apply manifest " + second, "error",
                                "error: unable to recognize \"2.yaml\"\n"}}));
}

// A stop ends the call: no kubectl starts after it, the one running gets it (and ends), and the
// call returns an error told at info, not as a failure of the manifests.
TEST_F(CheckAndApplyK8sDirTest, AStopEndsTheRunningKubectlAndStartsNoOther) {
  // Run 1 is the create, runs 2 and 3 are the applies. With stopped_during 2, the expected calls
  // are the first two entries of `all` and the log names "/apply/1.yaml".
  struct Case {
    std::string name;
    int stopped_during;  // the kubectl run (from 1) during which the stop closes; 0: before all
    std::string step;    // the path of the step that the stop ended
  };
  const std::vector<Case> cases = {
      {"stopped before the call", 0, "/create"},
      {"stopped during the create", 1, "/create"},
      {"stopped during the first apply", 2, "/apply/1.yaml"},
      {"stopped during the last apply", 3, "/apply/2.yaml"},
  };
  fs::create_directories(manifests_ + "/create");
  fs::create_directories(manifests_ + "/apply");
  for (const char* name : {"1.yaml", "2.yaml"}) WriteFile(manifests_ + "/apply/" + name, "");
  const Calls all = {CreateCall(), ApplyCall("1.yaml"), ApplyCall("2.yaml")};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and one log file, so each looks only at the lines added after
    // this count.
    const std::size_t logged_before = Lines("path").size();
    ::norvane::testing::FakeEnv env;
    StopSignal stop;
    if (c.stopped_during == 0) stop.Close();
    int runs = 0;
    // Runs before the chosen one succeed at once. The chosen one closes `stop` and waits on
    // `given`, the signal that reached the Env, which shows that the two are connected. Its error
    // must then be reported as a stop, not as a failed manifest.
    env.run_program = [&](const std::vector<std::string>&, const StopSignal& given) -> Status {
      if (++runs != c.stopped_during) return OkStatus();
      stop.Close();
      // A program that runs until its stop ends it; one never stopped would succeed late.
      if (!given.WaitFor(std::chrono::seconds(10))) return OkStatus();
      return Error("terminated\n");
    };

    Status status = CheckAndApplyK8sDir(*log_, env, {kubeconfig_, manifests_, "norvane"}, stop);

    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "applying manifests stopped");
    Calls run;
    for (std::vector<std::string> argv : env.ProgramsRun()) {
      EXPECT_EQ(argv.front(), "kubectl");
      run.emplace_back(argv.begin() + 1, argv.end());
    }
    EXPECT_EQ(run, Calls(all.begin(), all.begin() + c.stopped_during));
    const std::vector<Line> logged = Lines("path");
    EXPECT_EQ(
        std::vector<Line>(logged.begin() + static_cast<std::ptrdiff_t>(logged_before),
                          logged.end()),
        (std::vector<Line>{{"info", "applying manifests stopped", "path", manifests_ + c.step}}));
  }
}

TEST_F(CheckAndApplyK8sDirTest, DaemonUsesTheHostDirectory) {
  const std::string host_dir = "/etc/kubernetes/additional-manifests";
  // The expected error needs the directory to be absent, so a host that has it skips the test.
  if (fs::exists(host_dir + "/apply")) GTEST_SKIP() << host_dir << "/apply exists on this host";

  Status status = ApplyManifests(host_dir);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "dir does not exist /etc/kubernetes/additional-manifests/apply");
  EXPECT_EQ(RecordedCalls(), Calls{});
}

// The real kubectl against the API server of NORVANE_TEST_KUBECONFIG, in a namespace of its
// own that is emptied and removed afterwards.
class CheckAndApplyK8sDirRealKubectlTest : public ManifestsDirTest {
 protected:
  // A skip leaves namespace_ empty, which TearDown checks because GoogleTest calls it even then.
  // The name is set before the namespace is created, so cleanup is also tried after a failed
  // create.
  void SetUp() override {
    const char* kubeconfig = getenv("NORVANE_TEST_KUBECONFIG");
    if (kubeconfig == nullptr) {
      GTEST_SKIP() << "NORVANE_TEST_KUBECONFIG not set: no Kubernetes API server to apply to";
    }
    ManifestsDirTest::SetUp();
    kubeconfig_ = kubeconfig;
    namespace_ = "norvane-kubectl-" + std::to_string(getpid());
    Status created = Kubectl({"create", "namespace", namespace_});
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  void TearDown() override {
    if (namespace_.empty()) return;
    // Without a controller manager a namespace is only removed once it is empty and its
    // finalizer is cleared by hand.
    EXPECT_TRUE(Kubectl({"delete", "configmaps", "--all", "-n", namespace_}).ok());
    EXPECT_TRUE(Kubectl({"delete", "namespace", namespace_, "--wait=false"}).ok());
    const std::string finalize = (root_ / "finalize.json").string();
    WriteFile(finalize, nlohmann::json{{"apiVersion", "v1"},
                                       {"kind", "Namespace"},
                                       {"metadata", {{"name", namespace_}}},
                                       {"spec", {{"finalizers", nlohmann::json::array()}}}}
                            .dump());
    EXPECT_TRUE(Kubectl({"replace", "--raw", "/api/v1/namespaces/" + namespace_ + "/finalize", "-f",
                         finalize})
                    .ok());
    ManifestsDirTest::TearDown();
  }

  Status Kubectl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"kubectl", "--kubeconfig", kubeconfig_});
    return cmd::Execute(args);
  }

  // The namespace is written into the manifest because CheckAndApplyK8sDir passes kubectl no
  // namespace option.
  void WriteConfigMap(const std::string& path, const std::string& name) const {
    WriteFile(path, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
                        "\n  namespace: " + namespace_ + "\ndata:\n  origin: norvane-test\n");
  }

  std::string namespace_;
};

// Object names differ from file names, so each lookup tells which manifest reached the server. Two
// of the five must not: one has the skipped prefix, the other lies in a subfolder.
TEST_F(CheckAndApplyK8sDirRealKubectlTest, CreatesAndAppliesConfigMaps) {
  fs::create_directories(manifests_ + "/create");
  fs::create_directories(manifests_ + "/apply/folder");
  WriteConfigMap(manifests_ + "/create/created.yaml", "created");
  WriteConfigMap(manifests_ + "/apply/1-first.yaml", "applied-first");
  WriteConfigMap(manifests_ + "/apply/2 second; $(x).yaml", "applied-second");
  WriteConfigMap(manifests_ + "/apply/norvane-self.yaml", "skipped-by-name");
  WriteConfigMap(manifests_ + "/apply/folder/inner.yaml", "skipped-in-folder");

  Status first = ApplyManifests(manifests_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (const char* name : {"created", "applied-first", "applied-second"}) {
    Status got = Kubectl({"get", "configmap", name, "-n", namespace_});
    EXPECT_TRUE(got.ok()) << name << ": " << got.error().message();
  }
  for (const char* name : {"skipped-by-name", "skipped-in-folder"}) {
    Status got = Kubectl({"get", "configmap", name, "-n", namespace_});
    ASSERT_FALSE(got.ok()) << name << " exists";
    // NotFound tells an absent object from a lookup that failed for another reason, such as a lost
    // connection.
    EXPECT_NE(got.error().message().find("NotFound"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(Lines("error"), std::vector<Line>{});

  // The next pass: create finds the object there and only warns; apply succeeds again.
  Status second = ApplyManifests(manifests_);
  EXPECT_TRUE(second.ok()) << second.error().message();
  std::vector<Line> logged = Lines("error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, "warn");
  EXPECT_EQ(logged[0].msg, "failed to create manifests in dir " + manifests_ + "/create");
  EXPECT_NE(logged[0].value.find("AlreadyExists"), std::string::npos) << logged[0].value;
}

}  // namespace
}  // namespace norvane::kube
