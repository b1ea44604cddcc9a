// `norvane check` as operators run it: the binary, its output lines and its exit status.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "support/hostile_yaml.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

Outcome RunCheck(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NorvaneBinary(), "check"};
  argv.insert(argv.end(), args.begin(), args.end());
  Daemon check(argv);
  Outcome run;
  run.status = check.WaitExit(60s).value_or(-1);
  run.lines = SplitLines(check.Stdout());
  run.err = check.Stderr();
  return run;
}

// A group map whose groups all alias one record of 1 000 nodes: a small text that expands
// to two million entries.
std::string AliasBomb() {
  std::string text = "g0: &r\n  nodes:\n";
  for (int i = 0; i < 1000; ++i) text += "    w" + std::to_string(i) + ":\n";
  for (int i = 1; i <= 2000; ++i) text += "g" + std::to_string(i) + ": *r\n";
  return text;
}

TEST(CheckEndToEndTest, BadFilesGiveOneLineAndStatusOne) {
  TempDir dir;
  const std::string big = dir.Path("big.yaml");
  {
    // 100 MB of document, most of it a hole in the file.
    const std::string head = dir.Write("big.yaml", "gpu:\n  nodes:\n    w:\n");
    ASSERT_EQ(truncate(head.c_str(), 100 << 20), 0);
  }
  const std::string fifo = dir.Path("fifo.yaml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string flag;
    std::string file;
    std::string line;  // after "<file>:"
  };
  const std::vector<Case> cases = {
      {"--labels", dir.Path("missing.yaml"), "1:1: error: cannot open: No such file or directory"},
      {"--labels", dir.Path(), "1:1: error: cannot read: is a directory, not a regular file"},
      {"--labels",
       dir.Write("binary.yaml", std::string("\x7f"
                                            "ELF\x02\x01\x01\0\0\0",
                                            10)),
       "1:8: error: not UTF-8 text: byte 0x00 at offset 7"},
      {"--labels", big, "1:1: error: cannot read: larger than 1048576 bytes"},
      {"--labels", dir.Write("bomb.yaml", AliasBomb()),
       "3:5: error: document too large: more than 1000000 entries with aliases expanded"},
      {"--labels", dir.Write("deep.yaml", NestedLists(3000)),
       "1:499: error: nesting deeper than 499 levels"},
      // Neither waits for a writer nor reads without end.
      {"--labels", fifo, "1:1: error: cannot read: is a FIFO, not a regular file"},
      {"--config", fifo, "1:1: error: cannot read: is a FIFO, not a regular file"},
      {"--config", "/dev/zero",
       "1:1: error: cannot read: is a character device, not a regular file"},
      {"--config", dir.Write("aliased.yaml", AliasedDuplicateKeys()),
       "20003:1: error: failed to unmarshal config: duplicate key \"log\" (first at line 20002, "
       "column 1)"},
  };
  // What a check of a small document takes (a sanitizer build starts large), to measure from.
  RunCheck({"--labels", dir.Write("small.yaml", "gpu:\n  nodes:\n    w:\n")});
  struct rusage baseline {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &baseline), 0);
  for (const Case& c : cases) {
    Outcome run = RunCheck({c.flag, c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.lines, std::vector<std::string>{c.file + ":" + c.line});
    EXPECT_EQ(run.err, "1 error(s), 0 warning(s)\n");
  }
  // None of them was read whole: 100 MB would show here.
  struct rusage children {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, baseline.ru_maxrss + 64 * 1024) << "KiB";
}

TEST(CheckEndToEndTest, ExitStatusTellsErrorsFromUsage) {
  TempDir dir;
  const std::string labels = dir.Write("labels.yaml", "gpu:\n  labels: {tier: batch}\n");
  const std::string taints =
      dir.Write("taints.yaml", "gpu:\n  taints: [{key: d, effect: NoSchedule}]\n  nodes: {w: }\n");
  const std::string config = dir.Write("norvane.yaml", "manifest_repository: configMap\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"--config", config, "--labels", labels, "--taints", taints},
       0,
       {labels + ":1:1: warning: group \"gpu\" names no nodes"}},
      // Read as one group's stored value, "gpu" is a key the record does not have.
      {{"--store", "kv", "--taints", taints},
       0,
       {taints + ":1:1: warning: group \"taints\" names no nodes"}},
      {{}, 2, {}},
      {{"--labels"}, 2, {}},
      {{"--store", "etcd", "--labels", labels}, 2, {}},
      {{"--frobnicate"}, 2, {}},
  };
  for (const Case& c : cases) {
    Outcome run = RunCheck(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.lines, c.lines);
  }
}

}  // namespace
}  // namespace norvane::testing
