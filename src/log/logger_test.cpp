/*
 * Drives the logger through its public calls and checks the exact text it writes. Most tests make
 * a logger on a file in the fixture's temporary directory, log a few lines, then read the file
 * back. The raw text after "msg" is compared because a parsed JSON object would hide field order
 * and repeated keys. Standard output and standard error are captured before the logger is set up,
 * and calls to Fatal run in a forked child so the test process survives them. The last test skips
 * the file and inspects the converted fields directly.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>

#include "support/log_capture.h"

namespace norvane::log {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""us;
using testing::CapturedFd;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

struct Point {
  int x, y;
};
// Gives Point a text form, which is what the "own text form" case relies on. It has to stay in
// Point's namespace, where argument-dependent lookup finds it from inside a template.
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.x << "," << p.y << ")";
}

class LoggerTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT returns from the function without a value, which does not
  // compile in a function that returns a Logger.
  Logger Make(bool debug = false) {
    Result<Logger> logger = InitLogger({.File = file_, .UseStdout = false, .Debug = debug});
    EXPECT_TRUE(logger.ok()) << logger.error().message();
    return *logger;
  }
  // Reads the whole file again on each call, so the result covers every logger that wrote to it
  // during the test.
  std::vector<std::string> Lines() { return SplitLines(ReadFile(file_)); }

  TempDir dir_;
  // Members are initialised in the order of their declaration, so dir_ must stay above file_,
  // which calls it.
  std::string file_ = dir_.Path("norvane.log");
};

TEST_F(LoggerTest, LineHasFixedKeysInOrder) {
  Logger logger = Make();
  // Holds the number of the line below; the Info call must directly follow this one or the
  // "caller" check fails.
  int line = __LINE__ + 1;
  logger.Info("m");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys as they stand in the text, while plain nlohmann::json would sort
  // them and make the order check meaningless.
  auto json = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(json["level"], "info");
  EXPECT_EQ(json["msg"], "m");
  EXPECT_EQ(json["caller"], "log/logger_test.cpp:" + std::to_string(line));
  std::string ts = json["ts"];
  // regex_match must cover the whole string: milliseconds have exactly three digits, and the zone
  // is Z or an offset without a colon, such as +0200.
  EXPECT_TRUE(
      std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << ts;
}

// The members after "msg" for one call, as written in the line.
struct FieldsCase {
  std::string name;
  std::function<void(const Logger&)> log;
  // Starts with the comma after "m" and leaves out the closing brace, which the loop adds. Empty
  // means that no field may appear.
  std::string want;
};

TEST_F(LoggerTest, ArgumentsBecomeFields) {
  Error boom("boom");
  // The cases expect arguments to be taken two at a time. A Field or an error in a pair is added
  // under its own key, and a plain partner is dropped. So with String("f", "x"), "k", "v" the "k"
  // is lost as the field's partner, then "v" stands alone and is dropped too. An absent error is
  // no Field of its own, so as a value it leaves its key with null.
  std::vector<FieldsCase> cases = {
      {"no arguments", [](const Logger& l) { l.Info("m"); }, ""},
      {"text", [](const Logger& l) { l.Info("m", "k", "v"); }, R"(,"k":"v")"},
      {"integer", [](const Logger& l) { l.Info("m", "n", 5); }, R"(,"n":5)"},
      {"boolean", [](const Logger& l) { l.Info("m", "ok", true); }, R"(,"ok":true)"},
      {"odd count drops last", [](const Logger& l) { l.Info("m", "k", "v", "x"); }, R"(,"k":"v")"},
      {"number key", [](const Logger& l) { l.Info("m", 42, "v"); }, R"(,"42":"v")"},
      {"nil key", [](const Logger& l) { l.Info("m", nullptr, "v"); }, R"(,"<nil>":"v")"},
      {"empty key drops value", [](const Logger& l) { l.Info("m", "", "v", "k", 1); }, R"(,"k":1)"},
      {"keyed error", [&](const Logger& l) { l.Info("m", "err", boom); }, R"(,"error":"boom")"},
      {"lone error", [&](const Logger& l) { l.Info("m", boom); }, R"(,"error":"boom")"},
      {"optional error",
       [&](const Logger& l) { l.Info("m", "k", "v", std::optional<Error>(boom)); },
       R"(,"k":"v","error":"boom")"},
      {"absent error by NamedError",
       [](const Logger& l) { l.Info("m", NamedError(std::optional<Error>())); }, ""},
      {"absent error as value", [](const Logger& l) { l.Info("m", "err", std::optional<Error>()); },
       R"(,"err":null)"},
      {"field shifts pairing", [](const Logger& l) { l.Info("m", String("f", "x"), "k", "v"); },
       R"(,"f":"x")"},
      {"field between key and value", [](const Logger& l) { l.Info("m", "k", Int64("f", 1), "v"); },
       R"(,"f":1)"},
      {"field list",
       [](const Logger& l) {
         // The list takes one place in its pair however many fields it holds: "x" is its partner
         // and is lost, while "k" and "v" still meet.
         l.Info("m", std::vector<Field>{Bool("a", false), Duration("d", 2s)}, "x", "k", "v");
       },
       R"(,"a":false,"d":"2s","k":"v")"},
      {"null value", [](const Logger& l) { l.Info("m", "k", nullptr); }, R"(,"k":null)"},
      {"null text pointer",
       [](const Logger& l) { l.Info("m", "k", static_cast<const char*>(nullptr)); },
       R"(,"k":null)"},
      {"numbers",
       [](const Logger& l) {
         // Covers values that are easily spoiled: int8_t is a character type and must print as -3,
         // the largest uint64 fits neither int64 nor a double exactly, and NaN has no JSON number,
         // so it becomes text.
         l.Info("m", "i8", std::int8_t{-3}, "u64", std::numeric_limits<std::uint64_t>::max(), "f64",
                1.5, "f32", 0.25f, "nan", std::numeric_limits<double>::quiet_NaN());
       },
       R"(,"i8":-3,"u64":18446744073709551615,"f64":1.5,"f32":0.25,"nan":"NaN")"},
      {"bytes", [](const Logger& l) { l.Info("m", "b", Bytes{"hi"}); }, R"(,"b":"aGk=")"},
      {"durations",
       [](const Logger& l) { l.Info("m", "a", 90s, "b", 1500ms, "c", 250ms, "d", 10us); },
       R"(,"a":"1m30s","b":"1.5s","c":"250ms","d":"10µs")"},
      {"escaping", [](const Logger& l) { l.Info("m", "k\"", std::string("a\n\x01\xff\\")); },
       R"(,"k\"":"a\n\u0001\ufffd\\")"},
      {"duplicate keys kept", [](const Logger& l) { l.Info("m", "k", 1, "k", 2); },
       R"(,"k":1,"k":2)"},
      {"path", [](const Logger& l) { l.Info("m", "path", std::filesystem::path("/etc/a b")); },
       R"(,"path":"/etc/a b")"},
      {"own text form",
       [](const Logger& l) {
         // The expected literal needs its x delimiter because the text itself contains a
         // parenthesis followed by a quote, which would end a plain raw string.
         l.Info("m", "p", Point{1, 2});
       },
       R"x(,"p":"(1,2)")x"},
      {"list and map",
       [](const Logger& l) {
         // Containers become nested JSON rather than quoted text.
         l.Info("m", "l", std::vector<int>{1, 2}, "o", std::map<std::string, bool>{{"x", true}});
       },
       R"(,"l":[1,2],"o":{"x":true})"},
      {"optional",
       [](const Logger& l) { l.Info("m", "a", std::optional<int>(), "b", std::optional<int>(3)); },
       R"(,"a":null,"b":3)"},
  };
  // All cases log "m" at info through this one logger, so the table must stay within 100 entries:
  // the sampler holds back further repeats within a second.
  Logger logger = Make();
  for (const FieldsCase& c : cases) {
    // The logger keeps the file open while it is emptied here. Its next line lands at the start
    // only because it appends; a plain write offset would leave a run of zero bytes in front.
    std::filesystem::resize_file(file_, 0);
    c.log(logger);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string& line = lines[0];
    // Checks that the line is valid JSON, which the text comparison below cannot tell. Repeated
    // keys do not make the parser throw, so that case passes as well.
    EXPECT_NO_THROW((void)nlohmann::json::parse(line)) << c.name << ": " << line;
    std::string head = R"("msg":"m")";
    std::size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << c.name;
    // Compares up to the end of the line, so a surplus field fails the case just as a missing one
    // does.
    EXPECT_EQ(line.substr(at + head.size()), c.want + "}") << c.name;
  }
}

TEST_F(LoggerTest, LongTextsAreCutWithTheirLength) {
  const std::string huge(900'000, '7');
  // The first 1024 bytes stay and the mark gives the full length. In the error case "bad port "
  // takes 9 of them, which leaves 1015 sevens and makes the total 900009.
  const std::string cut = std::string(1024, '7') + "... [cut, 900000 bytes in all]";
  struct Case {
    std::string name;
    std::function<void(const Logger&)> log;
    std::string want;  // part of the line
  };
  const std::vector<Case> cases = {
      {"message", [&](const Logger& l) { l.Info(huge); }, R"("msg":")" + cut + "\""},
      {"text value", [&](const Logger& l) { l.Info("m", "port", huge); },
       R"("port":")" + cut + "\""},
      {"ready-made field", [&](const Logger& l) { l.Info("m", String("port", huge)); },
       R"("port":")" + cut + "\""},
      {"error", [&](const Logger& l) { l.Error("m", Error("bad port " + huge)); },
       R"("error":"bad port )" + std::string(1015, '7') + "... [cut, 900009 bytes in all]\""},
      {"context field", [&](const Logger& l) { l.WithNodeHostname(huge).Info("m"); },
       R"("node_hostname":")" + cut + "\""},
      {"list item", [&](const Logger& l) { l.Info("m", "ports", std::vector<std::string>{huge}); },
       R"("ports":[")" + cut + "\"]"},
  };
  for (const Case& c : cases) {
    // Each case logs through a temporary logger of its own, so the file can be removed here and
    // created again by Make.
    std::filesystem::remove(file_);
    c.log(Make());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The cut text and its mark take 1054 bytes, which leaves a little over 400 for the head of
    // the line and the field name.
    EXPECT_LT(lines[0].size(), 1500u) << c.name;
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_TRUE(nlohmann::json::accept(lines[0])) << c.name;
  }
}

TEST_F(LoggerTest, WithFieldsComeFirstOldestFirst) {
  Logger base = Make();
  // Each call returns a new logger that adds its field behind those it already has; fields given
  // to the log call itself come last.
  Logger child = base.With("a", 1).WithNodeID("n1").WithNamespace("ns");
  child.Warn("m", "b", 2);
  // Logged after the child's line, so a field that leaked from the child into its parent would
  // show up here.
  base.Error("m");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"m","a":1,"zum_node_id":"n1","namespace":"ns","b":2})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"error","ts")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"m"})"), std::string::npos) << "parent unchanged";
}

TEST_F(LoggerTest, DebugOnlyWhenEnabled) {
  Make(false).Debug("hidden");
  EXPECT_TRUE(Lines().empty());
  // A second logger on the same file: the single line found below also proves that the first one
  // wrote nothing.
  Make(true).Debug("shown");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"({"level":"debug")"), std::string::npos);
}

TEST_F(LoggerTest, SamplesRepeatedMessages) {
  Logger logger = Make();
  for (int i = 0; i < 150; ++i) logger.Info("same", "i", i);
  logger.Warn("same");
  logger.Info("other");
  std::vector<std::string> lines = Lines();
  // 100 of the 150 repeats pass, since the next one due would be the 200th, and the warning and
  // "other" make 102. This holds while the repeats fall within one window of a second.
  ASSERT_EQ(lines.size(), 102u);
  // i counts from 0, so the hundredth line carries 99.
  EXPECT_NE(lines[99].find(R"("i":99})"), std::string::npos);
  // The same text passes at another level because each level has its own counters.
  EXPECT_NE(lines[100].find(R"("level":"warn")"), std::string::npos);
}

TEST_F(LoggerTest, AppendsToExistingFile) {
  {
    // The stream closes at the end of this block, which puts "earlier" in the file before the
    // logger opens it.
    std::ofstream out(file_);
    out << "earlier\n";
  }
  Make().Info("m");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
}

TEST_F(LoggerTest, CreatesFileWithDefaultPermissions) {
  // A fixed mask makes the result independent of the environment: 0666 without the bits of 022 is
  // 0644. The mask belongs to the whole process, so it is put back right after the file is made.
  mode_t old_mask = ::umask(022);
  Make().Info("m");
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask 0777 strips the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LoggerTest, FailsWhenDirectoryIsMissing) {
  const std::filesystem::path missing = dir_.Path("missing");
  Result<Logger> logger = InitLogger({.File = (missing / "a.log").string()});
  ASSERT_FALSE(logger.ok());
  // The message names the directory, not the log file, because it is the directory that was looked
  // up last.
  EXPECT_EQ(logger.error().message(), "directory " + missing.string() + " doesn't exist: stat " +
                                          missing.string() + ": No such file or directory");
}

TEST_F(LoggerTest, FailsWhenFileCannotBeOpened) {
  // The directory itself is given as the file. It exists, so the check of the path passes and the
  // failure comes from opening it.
  Result<Logger> logger = InitLogger({.File = dir_.Path()});
  ASSERT_FALSE(logger.ok());
  EXPECT_NE(logger.error().message().find("Is a directory"), std::string::npos)
      << logger.error().message();
}

TEST_F(LoggerTest, ReopenFollowsTheNameAndKeepsTheOldFileWhenTheNameCannotBeOpened) {
  Logger logger = Make();
  logger.Info("before");
  // A rename does not touch the open descriptor, so "renamed" still goes to the old file until
  // Reopen looks the name up again.
  ASSERT_EQ(::rename(file_.c_str(), (file_ + ".1").c_str()), 0);
  logger.Info("renamed");
  ASSERT_TRUE(logger.Reopen().ok());
  logger.Info("reopened");
  // The name now belongs to something that cannot be opened: the open file stays the output.
  const std::string moved = file_ + ".2";
  // Moves the current file away so that mkdir can take its name.
  ASSERT_EQ(::rename(file_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(file_.c_str(), 0755), 0);
  // Reopen must not give up the open file before the new one is open; otherwise "kept" would be
  // lost.
  Status failed = logger.Reopen();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("Is a directory"), std::string::npos)
      << failed.error().message();
  logger.Info("kept");

  // Collects the "msg" of each line in a file, which shows where each call ended up.
  auto messages = [](const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : SplitLines(ReadFile(path))) {
      out.push_back(nlohmann::json::parse(line)["msg"]);
    }
    return out;
  };
  EXPECT_EQ(messages(file_ + ".1"), (std::vector<std::string>{"before", "renamed"}));
  EXPECT_EQ(messages(moved), (std::vector<std::string>{"reopened", "kept"}));
}

TEST_F(LoggerTest, NoOutputsWritesNothing) {
  // Both captures start before InitLogger, so anything written during the setup would be noticed
  // too.
  CapturedFd out(STDOUT_FILENO, dir_.Path("stdout"));
  CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
  // Without a file or standard output there is nowhere to send a line. Standard error is still
  // listed for error reports, but no write can fail, so it stays empty.
  Result<Logger> logger = InitLogger({});
  ASSERT_TRUE(logger.ok());
  logger->Error("m", "k", "v");
  Logger::Discard().Error("m");
  EXPECT_EQ(err.Release(), "");
  EXPECT_EQ(out.Release(), "");
}

TEST_F(LoggerTest, WritesToStdoutAndFile) {
  CapturedFd out(STDOUT_FILENO, dir_.Path("stdout"));
  Result<Logger> logger = InitLogger({.File = file_, .UseStdout = true});
  ASSERT_TRUE(logger.ok());
  logger->Info("m", "k", "v");
  std::string written = out.Release();
  // Equal to the byte, time included, so both outputs must receive the same encoded line.
  EXPECT_EQ(written, ReadFile(file_));
  EXPECT_NE(written.find(R"("k":"v"})"), std::string::npos);
}

TEST_F(LoggerTest, WriteFailureIsReportedAndLoggingGoesOn) {
  CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
  // On Linux /dev/full can be opened, but each write to it fails with ENOSPC, so the setup
  // succeeds and logging fails.
  Result<Logger> logger = InitLogger({.File = "/dev/full"});
  ASSERT_TRUE(logger.ok());
  logger->Info("first");
  logger->Info("second");  // within the second: counted for the next report, not reported
  std::vector<std::string> reports = SplitLines(err.Release());
  ASSERT_EQ(reports.size(), 1u);
  // The count is 1 because the report goes out at the first failure, before "second" is lost. The
  // line begins with a time, hence the search for a part of it.
  EXPECT_NE(reports[0].find(" write error: write /dev/full: No space left on device (lines lost "
                            "since the last report: 1)"),
            std::string::npos)
      << reports[0];
}

// Runs fn in a forked child and returns its exit status (-1 unless it exited).
int ExitStatusOf(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    // Reached only when fn returns. _Exit ends the child without destructors or exit handlers, so
    // it neither goes on with the remaining tests nor cleans up what the parent still uses. Status
    // 0 differs from the 1 expected of Fatal.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LoggerTest, FatalWritesFlushesAndExitsWithOne) {
  Logger logger = Make();
  // The child inherits the open file, so the parent can read the line that was written there.
  EXPECT_EQ(ExitStatusOf([&] { logger.Fatal("bye", "k", "v"); }), 1);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"({"level":"fatal")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"bye","k":"v"})"), std::string::npos);
}

TEST_F(LoggerTest, FatalExitsWithoutOutputs) {
  EXPECT_EQ(ExitStatusOf([] { Logger::Discard().Fatal("bye"); }), 1);
}

// A value whose text form logs a line of its own while the outer line is being encoded.
struct Chatty {
  const Logger* logger;
};
std::ostream& operator<<(std::ostream& os, const Chatty& c) {
  // Runs in the middle of encoding the outer line and so calls the logger again on the same
  // thread.
  c.logger->Info("inner", "k", 1);
  return os << "chatty";
}

TEST_F(LoggerTest, LineLoggedWhileEncodingAnotherStaysWhole) {
  Logger logger = Make();
  // Chatty stands between two plain fields to show that the text encoded before it and the text
  // after it both survive the inner call.
  logger.Info("outer", "a", "x", "c", Chatty{&logger}, "b", 2);
  std::vector<std::string> lines = Lines();
  // The inner line is finished first and therefore comes first in the file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"inner","k":1})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"outer","a":"x","c":"chatty","b":2})"), std::string::npos)
      << lines[1];
}

TEST(ConvertFieldsTest, KeepsValueKinds) {
  std::vector<Field> fields;
  Logger::ConvertFields(fields, "s", "t", "i", std::int16_t{-2}, "u", 7u, "f", 0.5f,
                        String("r", "x"), Error("boom"), "j", std::vector<int>{1});
  // Six pairs give seven fields: String("r", "x") and the error share a pair and both are kept.
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].key, "s");
  EXPECT_EQ(std::get<std::string>(fields[0].value), "t");
  // std::get throws when another alternative is held, so these checks cover the kind as well as
  // the value: int16_t is widened to int64_t, unsigned to uint64_t, and float stays float.
  EXPECT_EQ(std::get<std::int64_t>(fields[1].value), -2);
  EXPECT_EQ(std::get<std::uint64_t>(fields[2].value), 7u);
  EXPECT_EQ(std::get<float>(fields[3].value), 0.5f);
  EXPECT_EQ(fields[4].key, "r");
  EXPECT_EQ(fields[5].key, "error");
  EXPECT_EQ(std::get<std::string>(fields[5].value), "boom");
  EXPECT_EQ(fields[6].key, "j");
  // A list is stored as JSON text that is already encoded.
  EXPECT_EQ(std::get<Field::Json>(fields[6].value).text, "[1]");
}

}  // namespace
}  // namespace norvane::log
