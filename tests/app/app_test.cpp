// Black-box tests of the norvane binary: command line, start-up failures, health service and
// signals.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "health/health_client.h"
#include "support/hostile_yaml.h"
#include "support/log_capture.h"
#include "support/real_cluster.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// The tests that call this first skip themselves when there is no cluster, so the empty fallback
// does not reach a daemon they start.
std::string TestKubeconfig() { return RealClusterKubeconfig().value_or(""); }

// An empty status equals no number, so a check such as EXPECT_EQ(run.status, 1) fails on it too.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the binary with these arguments, allows it 20 seconds to exit and collects its output after
// that wait. The arguments come by value so that the binary's path can be put in front of them.
Outcome RunToEnd(std::vector<std::string> args) {
  args.insert(args.begin(), NorvaneBinary());
  Daemon daemon(args);
  Outcome run;
  run.status = daemon.WaitExit(20s);
  run.out = daemon.Stdout();
  run.err = daemon.Stderr();
  return run;
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b". A text without a newline comes
// back whole, and an empty one stays empty.
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

TEST(CommandLineTest, HelpExitsZeroWithDescriptionAndFlag) {
  for (const char* flag : {"--help", "-h"}) {
    Outcome run = RunToEnd({flag});
    EXPECT_EQ(run.status, 0) << flag;
    // The two streams are joined, so the test does not fix which of them carries the help.
    const std::string text = run.out + run.err;
    EXPECT_NE(text.find("k8s-controller that watches and keeps objects desired state"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("--config"), std::string::npos) << text;
    EXPECT_NE(text.find("path to application config"), std::string::npos) << text;
    // Positional arguments are ignored, so the usage offers none; the subcommands it does.
    EXPECT_NE(text.find("\nUsage: norvane [OPTIONS] [SUBCOMMAND]\n"), std::string::npos) << text;
  }
}

// The release of the build and, built from git, its commit, as the build configured them.
std::string ExpectedVersionText() {
  const std::string commit = NORVANE_TEST_COMMIT;
  // With release 1.2.3 and commit abc123 this gives "norvane 1.2.3 (commit abc123)"; with an empty
  // commit the brackets go too.
  return std::string("norvane ") + NORVANE_TEST_VERSION +
         (commit.empty() ? "" : " (commit " + commit + ")");
}

TEST(CommandLineTest, VersionPrintsReleaseAndCommitAndExitsZero) {
  Outcome run = RunToEnd({"--version"});
  EXPECT_EQ(run.status, 0);
  // Equality alone would accept whatever the build configured, even an empty release. The pattern
  // below also demands three numbers and, if there is a commit, hexadecimal digits.
  EXPECT_EQ(run.out, ExpectedVersionText() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      std::regex_match(run.out, std::regex(R"(norvane \d+\.\d+\.\d+( \(commit [0-9a-f]+\))?\n)")))
      << run.out;
}

TEST(CommandLineTest, BadFlagsExitOneWithTheErrorOnStderr) {
  // One flag that is unknown, and one that is known but lacks its value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--config"}}) {
    Outcome run = RunToEnd(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.out, "");
    // The parser's error line and usage text, then the error's message on a line of its own.
    const auto usage = run.err.find("Usage: norvane");
    ASSERT_NE(usage, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("path to application config"), std::string::npos) << run.err;
    const std::string last = LastLine(run.err);
    EXPECT_FALSE(last.empty()) << run.err;
    // find() gives the first occurrence and rfind() the last, so the same message has to appear
    // both before and after the usage text.
    EXPECT_LT(run.err.find(last), usage) << "the error line comes before the usage: " << run.err;
    EXPECT_GT(run.err.rfind(last), usage) << run.err;
  }
}

TEST(StartupTest, ConfigProblemsEndWithPlainTextOnStderr) {
  TempDir dir;
  const std::string missing = dir.Path() + "/missing.yaml";
  // The list is never closed, so this fails as YAML and not as an unsuitable value.
  const std::string malformed = dir.Write("malformed.yaml", "server: [1, 2\n");
  const std::string no_log_dir =
      dir.Write("nolog.yaml", "log:\n  file: " + dir.Path() + "/absent/norvane.log\n");
  const std::string fifo = dir.Path() + "/fifo.yaml";
  // The pipe has no writer, so a plain blocking open for reading would hang and the run would not
  // end with status 1.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string exiting = "application is exiting after error: ";
  struct Case {
    std::vector<std::string> args;
    // A prefix ending in a newline fixes the whole message; one ending in a colon and a space
    // leaves the rest, the parser's or the system's own words, open.
    std::string stderr_prefix;
  };
  // The last two cases also fix the position. The deep file is built with 3000 as its nesting
  // argument, yet the error must name column 499, so the load has to give up early instead of
  // descending to the end.
  const std::vector<Case> cases = {
      {{"--config", missing},
       "application is exiting after error: config file " + missing + " can't be read: stat " +
           missing + ": No such file or directory\n"},
      {{"--config", malformed}, "application is exiting after error: failed to unmarshal config: "},
      {{"--config", no_log_dir},
       "application is exiting after error: directory " + dir.Path() + "/absent doesn't exist: "},
      // Neither waits for a writer nor reads without end.
      {{"--config", fifo},
       exiting + "failed to open file: read " + fifo + ": is a FIFO, not a regular file\n"},
      {{"--config", "/dev/zero"},
       exiting +
           "failed to open file: read /dev/zero: is a character device, not a regular file\n"},
      {{"--config", dir.Write("aliased.yaml", AliasedDuplicateKeys())},
       exiting + "failed to unmarshal config: yaml-cpp: error at line 20003, column 1: duplicate "
                 "key \"log\" (first at line 20002, column 1)\n"},
      {{"--config", dir.Write("deep.yaml", NestedLists(3000))},
       exiting + "failed to unmarshal config: yaml-cpp: error at line 1, column 499: nesting "
                 "deeper than 499 levels\n"},
  };
  for (const Case& c : cases) {
    Outcome run = RunToEnd(c.args);
    EXPECT_EQ(run.status, 1) << c.args[1];
    // The configuration line comes first when the file was read.
    const auto at = run.err.find("application is exiting");
    ASSERT_NE(at, std::string::npos) << run.err;
    // Comparing a cut of the prefix's length, instead of searching for it, makes a failure show
    // the text that stood there.
    EXPECT_EQ(run.err.substr(at, c.stderr_prefix.size()), c.stderr_prefix) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(StartupTest, HugeConfiguredValueIsCutInTheErrorLine) {
  TempDir dir;
  // The port is 900,000 digits long, and an error that quoted it in full would put all of them on
  // one line.
  const std::string config =
      dir.Write("norvane.yaml", "server:\n  port: " + std::string(900'000, '7') + "\n");
  Outcome run = RunToEnd({"--config", config});
  EXPECT_EQ(run.status, 1);
  const std::string line = LastLine(run.err);
  // rfind with position 0 tests only the start of the line, and the failure text is cut to 300
  // characters to keep the test's own output short.
  EXPECT_EQ(line.rfind("application is exiting after error: failed to unmarshal config: ", 0), 0u)
      << line.substr(0, 300);
  EXPECT_LT(line.size(), 1200u);
}

TEST(StartupTest, ConfigLoadedLineHasDatePrefix) {
  TempDir dir;
  // The configuration itself loads, and the absent kubeconfig then ends the daemon, so the test
  // need not stop it.
  const std::string config = dir.Write(
      "norvane.yaml", "log:\n  file: " + dir.Path() + "/n.log\nserver:\n  ip: 127.0.0.1\n  port: " +
                          std::to_string(FreePort()) +
                          "\nkubernetes:\n  admin_config_path: " + dir.Path() + "/absent.conf\n");
  Outcome run = RunToEnd({"--config", config});
  EXPECT_EQ(run.status, 1);
  const std::string line = run.err.substr(0, run.err.find('\n'));
  // 2026/12/15 04:23:48 Config loaded from: <path>
  ASSERT_GE(line.size(), 20u) << run.err;
  // In the stamp, offsets 4 and 7 are the slashes of the date and offset 10 is the blank before
  // the time. The length check above comes first because substr throws when it starts past the
  // end.
  EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1), "// ");
  // The stamp takes 19 characters, 10 for the date, a blank and 8 for the time, so the rest begins
  // with the blank before "Config".
  EXPECT_EQ(line.substr(19), " Config loaded from: " + config);
}

// Writes a configuration for a daemon that logs to a file in `dir`; `extra` is appended YAML.
std::string WriteConfig(const TempDir& dir, const std::string& port, const std::string& kubeconfig,
                        const std::string& repository, const std::string& extra = "") {
  // The port is text so that a test can write one that no int holds. `extra` follows a top-level
  // key, so it has to begin at column zero and end its own lines.
  return dir.Write("norvane.yaml", "log:\n  file: " + dir.Path() +
                                       "/norvane.log\n  debug: true\nserver:\n  ip: 127.0.0.1\n"
                                       "  port: " +
                                       port + "\nkubernetes:\n  admin_config_path: " + kubeconfig +
                                       "\nmanifest_repository: " + repository + "\n" + extra);
}

// For the usual case of a port number from FreePort() or a listening socket.
std::string WriteConfig(const TempDir& dir, int port, const std::string& kubeconfig,
                        const std::string& repository, const std::string& extra = "") {
  return WriteConfig(dir, std::to_string(port), kubeconfig, repository, extra);
}

// The cause is logged at error level first, and the fatal line that ends the log repeats it behind
// the step that failed.
TEST(StartupTest, MissingKubeconfigIsFatal) {
  TempDir dir;
  const std::string kubeconfig = dir.Path() + "/absent.conf";
  const std::string config = WriteConfig(dir, FreePort(), kubeconfig, "configMap");
  Outcome run = RunToEnd({"--config", config});
  EXPECT_EQ(run.status, 1);
  const std::string log = ReadFile(dir.Path() + "/norvane.log");
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"failed to load config from path")"), std::string::npos) << log;
  const std::string fatal = LastLine(log);
  EXPECT_NE(fatal.find(R"("level":"fatal")"), std::string::npos) << fatal;
  EXPECT_NE(
      fatal.find(
          R"("msg":"error starting norvane app","error":"failed to init kubernetes client: failed to load config from path: )"),
      std::string::npos)
      << fatal;
  // The closing quote is part of the search, so the key "error" does not match; only a separate
  // "err" field would.
  EXPECT_EQ(fatal.find(R"("err")"), std::string::npos) << fatal;
}

TEST(StartupTest, FirstLogLineNamesTheBuild) {
  TempDir dir;
  // The absent kubeconfig makes the daemon exit by itself, after its log has been opened.
  Outcome run = RunToEnd(
      {"--config", WriteConfig(dir, FreePort(), dir.Path() + "/absent.conf", "configMap")});
  EXPECT_EQ(run.status, 1);
  const std::string log = ReadFile(dir.Path() + "/norvane.log");
  // Cut at the first newline, since the file holds one JSON object per line and parsing it whole
  // would fail.
  const nlohmann::json first = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["msg"], "Starting norvane");
  EXPECT_EQ(first["version"], NORVANE_TEST_VERSION);
  // In a build without a commit, the expected value is an empty string.
  EXPECT_EQ(first["commit"], NORVANE_TEST_COMMIT);
}

// Each key that the daemon does not know is named once, at warn, and start-up goes on as it
// would without them (here to the missing kubeconfig).
TEST(StartupTest, UnknownConfigurationKeysAreWarnedOf) {
  TempDir dir;
  // The three sit at different depths: a whole section, a key in a section, and a key two sections
  // down. "metrcs" has a child, but only the section is expected in the log, so what lies under an
  // unknown key is not named again.
  const std::string config =
      WriteConfig(dir, FreePort(), dir.Path() + "/absent.conf", "configMap",
                  "metrcs:\n  enabled: true\ncontroller:\n  resync_period: 5\n"
                  "secret_watcher:\n  audit_logs:\n    enable: true\n");
  Outcome run = RunToEnd({"--config", config});
  EXPECT_EQ(run.status, 1);
  const std::string log_path = dir.Path() + "/norvane.log";
  const std::vector<nlohmann::json> warnings =
      ReadLogLines(log_path, "unknown configuration key ignored");
  std::vector<std::string> keys;
  for (const nlohmann::json& line : warnings) {
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["file"], config);
    keys.push_back(line["key"]);
  }
  // Comparing vectors checks number and order as well: one warning per key, in the order of the
  // file.
  EXPECT_EQ(keys, (std::vector<std::string>{"metrcs", "controller.resync_period",
                                            "secret_watcher.audit_logs.enable"}))
      << ReadFile(log_path);
  // The last line must still be the kubeconfig's failure, so the warnings did not end the start-up
  // themselves.
  EXPECT_NE(LastLine(ReadFile(log_path)).find("failed to init kubernetes client"),
            std::string::npos)
      << ReadFile(log_path);
}

TEST(StartupTest, PortInUseIsFatal) {
  // This socket keeps the port taken until the daemon has ended, which is why it is closed only
  // after the run.
  const auto [fd, port] = ListenOnFreePort();
  ASSERT_GE(fd, 0);

  TempDir dir;
  // The kubeconfig is absent too, so a fatal line about the listener shows that the port is tried
  // before the Kubernetes client is set up.
  Outcome run = RunToEnd({"--config", WriteConfig(dir, port, dir.Path() + "/absent", "configMap")});
  close(fd);
  EXPECT_EQ(run.status, 1);
  const std::string fatal = LastLine(ReadFile(dir.Path() + "/norvane.log"));
  EXPECT_NE(fatal.find(R"("error":"listener failed: listen tcp 127.0.0.1:)" + std::to_string(port) +
                       ": bind: Address already in use\""),
            std::string::npos)
      << fatal;
}

TEST(StartupTest, PortOutOfRangeIsFatal) {
  // The C library would take these modulo 65536 and bind a port nobody asked for.
  for (const std::string port : {"65536", "70000", "9223372036854775807"}) {
    TempDir dir;
    Outcome run =
        RunToEnd({"--config", WriteConfig(dir, port, dir.Path() + "/absent", "configMap")});
    EXPECT_EQ(run.status, 1) << port;
    const std::string log = ReadFile(dir.Path() + "/norvane.log");
    // The port has to appear twice exactly as it was written, which a value already reduced would
    // not do.
    EXPECT_NE(LastLine(log).find(R"("error":"listener failed: listen tcp 127.0.0.1:)" + port +
                                 ": address " + port + ": invalid port\""),
              std::string::npos)
        << log;
    // The refusal has to come before the server announces itself, not from a bind that failed
    // later.
    EXPECT_EQ(log.find("Starting GRPC-server"), std::string::npos) << log;
  }
}

TEST(StartupTest, StdoutReaderGoneIsAWriteErrorNotADeath) {
  TempDir dir;
  const std::string config = dir.Write(
      "norvane.yaml",
      "log:\n  use_stdout: true\n  file: " + dir.Path() +
          "/norvane.log\nserver:\n  ip: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
          "\nkubernetes:\n  admin_config_path: " + dir.Path() + "/absent.conf\n");
  // The log goes to both stdout and a file, and the stdout pipe has nobody reading it, so a write
  // there fails with a broken pipe.
  Daemon daemon({NorvaneBinary(), "--config", config}, {}, StdoutTo::kPipeWithoutReader);
  // The start-up failure ends the daemon as usual instead of SIGPIPE ending it at once.
  EXPECT_EQ(daemon.WaitExit(20s), 1);
  EXPECT_NE(daemon.Stderr().find("write error: write stdout: Broken pipe"), std::string::npos)
      << daemon.Stderr();
  // The file has to receive the lines up to the last one although the other output fails.
  const std::string log = ReadFile(dir.Path() + "/norvane.log");
  EXPECT_NE(LastLine(log).find(R"("msg":"error starting norvane app")"), std::string::npos) << log;
}

// Gives each test a daemon of its own, with its own folder and port, and lets the test body start
// only once the health check answers. Without a real cluster SetUp skips, and the body does not
// run.
class RunningDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealClusterKubeconfig()) GTEST_SKIP() << kNoRealCluster;
    port_ = FreePort();
    // The extra positional argument is there to show that the daemon starts in spite of it.
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
        NorvaneBinary(), "--config", WriteConfig(dir_, port_, TestKubeconfig(), "configMap"),
        "ignored-positional"});
    // A fresh channel per try: a channel that failed once waits out gRPC's reconnect backoff.
    ASSERT_TRUE(Eventually(
        [&] {
          HealthCheckResponse response;
          return HealthClient(port_).Check("", &response).ok();
        },
        10s))
        << daemon_->Stderr() << ReadFile(dir_.Path() + "/norvane.log");
  }

  // Members are destroyed in reverse order, so the daemon goes before the folder that holds its
  // configuration and log.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(RunningDaemonTest, CheckAnswersServingForAnyName) {
  HealthClient client(port_);
  // The empty name, the program's own and one that does not exist must get the same answer, so the
  // service name plays no part.
  for (const char* service : {"", "norvane", "no.such.Service"}) {
    HealthCheckResponse response;
    grpc::Status status = client.Check(service, &response);
    ASSERT_TRUE(status.ok()) << service << ": " << status.error_message();
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVING) << service;
  }
}

TEST_F(RunningDaemonTest, WatchAndListAreUnimplemented) {
  HealthClient client(port_);
  {
    grpc::ClientContext context;
    // Without a deadline, a server that accepted the watch and sent nothing would block Read()
    // forever. With it, the call ends with another status and the test fails.
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    HealthCheckRequest request;
    auto reader = client.Stub().Watch(&context, request);
    HealthCheckResponse response;
    // A false Read() says only that the stream is over; the reason comes from Finish().
    EXPECT_FALSE(reader->Read(&response));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "Watching is not supported");
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    grpc::health::v1::HealthListResponse response;
    grpc::Status status =
        client.Stub().List(&context, grpc::health::v1::HealthListRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "Listing is not supported");
  }
}

// The one line that tells the stop and its cause.
void ExpectOneStopLine(const std::string& log_path, const std::string& signal) {
  // Exactly one line is demanded, so a stop logged twice fails as well. The size is asserted
  // before stops[0] is used, because indexing an empty vector is undefined.
  const std::vector<nlohmann::json> stops = ReadLogLines(log_path, "stopping on signal");
  ASSERT_EQ(stops.size(), 1u) << ReadFile(log_path);
  EXPECT_EQ(stops[0]["level"], "info");
  EXPECT_EQ(stops[0]["signal"], signal);
}

TEST_F(RunningDaemonTest, SigtermEndsWithStatusZeroWithinASecond) {
  daemon_->Signal(SIGTERM);
  // Status 0 means that the daemon handled the signal and left by itself within the second.
  EXPECT_EQ(daemon_->WaitExit(1s), 0) << ReadFile(dir_.Path() + "/norvane.log");
  ExpectOneStopLine(dir_.Path() + "/norvane.log", "SIGTERM");
}

TEST_F(RunningDaemonTest, SigintEndsWithStatusZeroWithinASecond) {
  daemon_->Signal(SIGINT);
  daemon_->Signal(SIGINT);  // a second one during the stop changes nothing
  EXPECT_EQ(daemon_->WaitExit(1s), 0) << ReadFile(dir_.Path() + "/norvane.log");
  // Two signals were sent, yet a single stop line is expected.
  ExpectOneStopLine(dir_.Path() + "/norvane.log", "SIGINT");
}

// logrotate with the shipped rules (only the file and the signal's target differ) while the
// daemon runs: lines before the rotation stay in the renamed file, lines after it go to the
// new one, every line whole; SIGHUP, stray or from logrotate, does not end the daemon.
TEST_F(RunningDaemonTest, LogrotateRenamesAndTheDaemonReopensOnHangup) {
  const std::string file = dir_.Path() + "/norvane.log";
  // Its log line is awaited before the rotation. Otherwise the two hangups could run together, and
  // the count of one reopening in each file would not hold.
  daemon_->Signal(SIGHUP);  // stray: the file stays where it is
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(file).find("log file reopened") != std::string::npos; }, 10s))
      << ReadFile(file);

  std::string rules = ReadFile(std::string(NORVANE_SOURCE_DIR) + "/deploy/norvane.logrotate");
  const std::string shipped_file = "/var/log/norvane/norvane.log";
  ASSERT_NE(rules.find(shipped_file), std::string::npos) << rules;
  // The assertion before this matters: replace() throws when given the position of a text that was
  // not found.
  rules.replace(rules.find(shipped_file), shipped_file.size(), file);
  const auto signal_at = rules.find("systemctl kill");
  ASSERT_NE(signal_at, std::string::npos) << rules;
  // Everything from the command to the end of its line is replaced, so none of its arguments are
  // left behind the kill.
  rules.replace(signal_at, rules.find('\n', signal_at) - signal_at,
                "kill -HUP " + std::to_string(daemon_->Pid()));
  const std::string config = dir_.Write("logrotate.conf", rules);
  // -f rotates even though nothing is due yet, and -s keeps logrotate's state in the test's folder
  // instead of the system's own place.
  const std::string command =
      std::string(NORVANE_LOGROTATE) + " -f -s " + dir_.Path() + "/logrotate.state " + config;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The reopen announces itself in the new file.
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(file).find("log file reopened") != std::string::npos; }, 10s))
      << ReadFile(file);
  // The stray hangup wrote the same words, but they moved away with the renamed file. Finding them
  // under the old name again therefore means that the daemon writes to the new file.
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->WaitExit(10s), 0);

  // Both files are read after the daemon has exited, so nothing is added to them any more.
  const std::vector<std::string> before = SplitLines(ReadFile(file + ".1"));
  const std::vector<std::string> after = SplitLines(ReadFile(file));
  auto messages = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      // Checked without throwing first, so a broken line is reported with its text and the
      // remaining lines are still looked at.
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      if (nlohmann::json::accept(line)) out.push_back(nlohmann::json::parse(line)["msg"]);
    }
    return out;
  };
  const std::vector<std::string> old_messages = messages(before);
  const std::vector<std::string> new_messages = messages(after);
  ASSERT_FALSE(old_messages.empty());
  EXPECT_EQ(old_messages.front(), "Starting norvane");
  // This one comes from the stray hangup, and the one in the new file from logrotate's.
  EXPECT_EQ(std::count(old_messages.begin(), old_messages.end(), "log file reopened"), 1);
  ASSERT_FALSE(new_messages.empty());
  EXPECT_EQ(std::count(new_messages.begin(), new_messages.end(), "log file reopened"), 1);
  // A start-up line here would mean that the daemon had been restarted instead of reopening its
  // log.
  EXPECT_EQ(std::count(new_messages.begin(), new_messages.end(), "Starting norvane"), 0);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // made by logrotate, not by the daemon
}

TEST(StartupTest, UnknownRepositoryIsFatalAfterServingHealth) {
  if (!RealClusterKubeconfig()) GTEST_SKIP() << kNoRealCluster;
  TempDir dir;
  // "configmap" differs from the registered "configMap" only in case, so the name has to match
  // exactly.
  Outcome run = RunToEnd({"--config", WriteConfig(dir, FreePort(), TestKubeconfig(), "configmap")});
  EXPECT_EQ(run.status, 1);
  const std::string log = ReadFile(dir.Path() + "/norvane.log");
  // The health server's start is logged although the run ends in failure, so the repository is
  // looked up after it.
  EXPECT_NE(log.find(R"("msg":"Starting GRPC-server at 127.0.0.1:)"), std::string::npos) << log;
  // The expected text runs up to the closing brace, so the error has to be the last field of the
  // line, with nothing after the list of names.
  EXPECT_NE(
      LastLine(log).find(
          R"("error":"failed to get manifests repository: unexpected parameter `manifest_repository`. use one of registered storages: configMap,kv"})"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace norvane::testing
