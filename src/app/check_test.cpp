/*
 * Checks the reported problems through Check and FormatProblem, and the exit status through
 * RunCheck, on files written to a temporary directory. The first two tests are tables of input
 * text and the exact lines expected, so they pin the wording, the places and the order of the
 * problems. Paths differ between runs and are therefore replaced by "F" for the document and "C"
 * for the configuration before the lines are compared.
 */
#include "app/check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvane::app {
namespace {

// The lines `check` prints for one document, with the file written as "F".
std::vector<std::string> CheckOne(const std::string& kind, const std::string& text,
                                  const std::string& store = "", const std::string& config = "") {
  // The directory has to live until Check has read the files. The fixed file name matters for the
  // "kv" store, where it makes the group "gpu-pool".
  testing::TempDir dir;
  const std::string file = dir.Write("gpu-pool.yaml", text);
  CheckOptions options;
  options.store = store;
  if (!config.empty()) options.config = dir.Write("norvane.yaml", config);
  (kind == "labels" ? options.labels : options.taints).push_back(file);
  std::vector<std::string> lines;
  for (const Problem& problem : Check(options)) {
    std::string line = FormatProblem(problem);
    // Only a path at the start of the line is replaced. The configuration's path is empty when
    // none was written, and every line starts with an empty text, hence the check for it.
    for (const std::string& path : {file, options.config}) {
      if (!path.empty() && line.starts_with(path)) {
        line = (path == file ? "F" : "C") + line.substr(path.size());
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// One row of a table. The configuration test leaves kind empty and puts the configuration itself
// in text; store and config are for documents only.
struct Case {
  const char* name;
  std::string kind;  // "labels" or "taints"
  std::string text;
  std::vector<std::string> lines;
  std::string store = "";
  std::string config = "";
};

// Covers what the decoders refuse, what is found after decoding, and how the store and the
// protected keys change the outcome.
TEST(CheckTest, ReportsProblemsOfDocumentsWithTheirPlace) {
  const std::vector<Case> cases = {
      {"valid labels",
       "labels",
       "gpu:\n  labels:\n    tier: batch\n    gone: _null\n  nodes:\n    worker-0:\n",
       {}},
      {"decoding failure at its place",
       "labels",
       "gpu:\n  labels:\n    tier: batch\n  nodes:\n    - worker-0\n",
       {"F:5:5: error: nodes: expected a mapping, found a sequence"}},
      {"not YAML", "labels", "gpu: [\n", {"F:2:1: error: end of sequence flow not found"}},
      {"label keys and values the API server refuses",
       "labels",
       "gpu:\n  labels:\n    -bad: x\n    example.com/tier: 'a b'\n    ok: " +
           std::string(64, 'v') + "\n  nodes:\n    w:\n",
       {"F:3:5: error: label key \"-bad\": the name must be at most 63 characters of letters, "
        "digits, '-', '_' and '.', starting and ending with a letter or digit",
        "F:4:23: error: label \"example.com/tier\" value \"a b\": must be empty or letters, "
        "digits, '-', '_' and '.', starting and ending with a letter or digit",
        "F:5:9: error: label \"ok\" value \"" + std::string(64, 'v') +
            "\": must be at most 63 characters, not 64"}},
      {"service label, null value, duplicate, group without nodes",
       "labels",
       "gpu:\n  labels:\n    kubernetes.io/os: x\n    a:\n    b: 'null'\n    b: y\n",
       {"F:1:1: warning: group \"gpu\" names no nodes",
        "F:3:5: warning: label \"kubernetes.io/os\" is managed by Kubernetes: the daemon never "
        "changes it",
        "F:4:5: warning: label \"a\" has no value, which sets it to the empty text; \"_null\" "
        "removes it",
        "F:5:8: warning: label \"b\": the value \"null\" removes the label, as \"_null\" does",
        "F:6:5: warning: label \"b\" is listed again: only the first is used"}},
      {"node named by two groups",
       "labels",
       "b:\n  nodes:\n    w1:\n    W_2:\na:\n  nodes:\n    w1:\n",
       {"F:3:5: error: node \"w1\" is named by groups \"a\" and \"b\": the daemon applies only the "
        "labels of \"a\"",
        "F:4:5: warning: node \"W_2\" cannot be the name of a Node: it must be lower-case "
        "letters, digits, '-' and '.', each part between dots starting and ending with a letter "
        "or digit"}},
      {"taints the API server refuses",
       "taints",
       "gpu:\n  taints:\n    - key: dedicated\n      value: gpu\n      effect: NoSchedul\n"
       "    - value: x\n      effect: NoExecute\n    - key: a/b/c\n      effect: NoSchedule\n"
       "    - key: ok\n  nodes:\n    w:\n",
       {"F:5:15: error: taint \"dedicated\": unexpected taint effect \"NoSchedul\": use "
        "NoSchedule, PreferNoSchedule or NoExecute",
        "F:6:7: error: a taint needs a key",
        "F:8:12: error: taint key \"a/b/c\": must hold at most one '/'",
        "F:10:7: error: taint \"ok\": a taint needs an effect: NoSchedule, PreferNoSchedule or "
        "NoExecute"}},
      {"service taint and a repeated key and effect",
       "taints",
       "gpu:\n  taints:\n    - {key: node.kubernetes.io/unschedulable, effect: NoSchedule}\n"
       "    - {key: d, value: a, effect: NoSchedule}\n    - {key: d, value: b, effect: "
       "NoSchedule}\n  nodes: {w: }\n",
       {"F:3:13: warning: taint \"node.kubernetes.io/unschedulable\" is a service taint: the "
        "daemon keeps the node's own and ignores this one",
        "F:5:7: warning: taint \"d:NoSchedule\" is listed again: the last value is used"}},
      {"a configured protected key is a service taint",
       "taints",
       "gpu:\n  taints:\n    - {key: example.com/keep, effect: NoSchedule}\n  nodes: {w: }\n",
       {"F:3:13: warning: taint \"example.com/keep\" is a service taint: the daemon keeps the "
        "node's own and ignores this one"},
       "",
       "manifest_repository: configMap\ncontroller:\n  protected_taint_keys: [example.com/keep]\n"},
      {"an empty taints document strips taints",
       "taints",
       "",
       {"F:1:1: warning: no node group: every node would keep only its service taints"}},
      {"one stored group, named by its file",
       "labels",
       "labels:\n  tier: -x\n",
       {"F:1:1: warning: group \"gpu-pool\" names no nodes",
        "F:2:9: error: label \"tier\" value \"-x\": must be empty or letters, digits, '-', '_' "
        "and '.', starting and ending with a letter or digit"},
       "kv"},
      {"the configuration selects the one-group form",
       "taints",
       "taints: []\nnodes: {w: }\n",
       {},
       "",
       "manifest_repository: kv\n"},
      // YAML's escapes give names and values any character; none reaches the terminal.
      {"control characters printed escaped",
       "labels",
       "\"g\\e]0;x\\a\":\n  labels:\n    \"\\e[2J\": x\n    ok: \"v\\x7f\"\n"
       "h:\n  nodes:\n    \"w\\u009b\\\\\":\n",
       {"F:1:1: warning: group \"g\\x1b]0;x\\x07\" names no nodes",
        "F:3:5: error: label key \"\\x1b[2J\": the name must be at most 63 characters of "
        "letters, digits, '-', '_' and '.', starting and ending with a letter or digit",
        "F:4:9: error: label \"ok\" value \"v\\x7f\": must be empty or letters, digits, '-', "
        "'_' and '.', starting and ending with a letter or digit",
        "F:7:5: warning: node \"w\\xc2\\x9b\\\\\" cannot be the name of a Node: it must be "
        "lower-case letters, digits, '-' and '.', each part between dots starting and ending "
        "with a letter or digit"}},
      {"binary text",
       "labels",
       std::string("a: b\nc: \xff\n"),
       {"F:2:4: error: not UTF-8 text: byte 0xff at offset 8"}},
  };
  for (const Case& c : cases) {
    // The row's name is printed on a mismatch, as the loop would not tell which row failed.
    EXPECT_EQ(CheckOne(c.kind, c.text, c.store, c.config), c.lines) << c.name;
  }
}

// Covers the configuration alone, with neither labels nor taints documents given.
TEST(CheckTest, ReportsProblemsOfTheConfiguration) {
  // A failed check of the settings ends the run over the configuration: the row "values out of
  // range" also has port 70000 but expects only the retry_period line, and the row "port" shows
  // the port error by itself. The 10 in that message is not set in the text, so it is the default
  // renew_deadline. In the row with unknown keys the store error at 1:1 precedes the warning at
  // 3:3, though the warning is recorded first.
  const std::vector<Case> cases = {
      {"valid", "", "manifest_repository: configMap\nserver:\n  port: 63206\n", {}},
      {"unknown keys and an unknown store",
       "",
       "manifest_repository: configmap\nserver:\n  prot: 1\n",
       {"C:1:1: error: unexpected parameter `manifest_repository`. use one of registered "
        "storages: configMap,kv",
        "C:3:3: warning: unknown setting \"server.prot\": the daemon ignores it"}},
      {"a value of the wrong kind",
       "",
       "manifest_repository: kv\nserver:\n  port: [1]\n",
       {"C:3:9: error: failed to unmarshal config: server.port: cannot decode a list as an "
        "integer"}},
      {"values out of range",
       "",
       "manifest_repository: kv\nserver:\n  port: 70000\nleader_election:\n  enabled: true\n"
       "  retry_period: 99\n",
       {"C:6:3: error: invalid config: leader_election.retry_period (99) must be less than "
        "leader_election.renew_deadline (10)"}},
      {"port",
       "",
       "manifest_repository: kv\nserver:\n  port: 70000\n",
       {"C:3:3: error: server.port must be at most 65535, not 70000"}},
      {"audit logs without their Secret",
       "",
       "manifest_repository: kv\nsecret_watcher:\n  audit_logs:\n    enabled: true\n"
       "    fluent_bit_template_path: /t\n",
       {"C:4:5: error: secret_watcher.audit_logs.secret_name is empty: no Secret would be "
        "watched"}},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so no row sees the file of another.
    testing::TempDir dir;
    CheckOptions options;
    options.config = dir.Write("norvane.yaml", c.text);
    std::vector<std::string> lines;
    for (const Problem& problem : Check(options)) {
      // Cuts the path off by its length without comparing it, which holds because the
      // configuration is the only file given and each problem is therefore about it.
      lines.push_back("C" + FormatProblem(problem).substr(options.config.size()));
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Covers the three exit statuses, including that warnings alone still give 0.
TEST(CheckTest, ExitStatus) {
  testing::TempDir dir;
  const std::string good = dir.Write("good.yaml", "gpu:\n  nodes: {w: }\n");
  // The group has no record at all, which decodes and yields just the warning that it names no
  // nodes.
  const std::string empty = dir.Write("empty.yaml", "gpu:\n");
  // An unclosed sequence, which fails in the YAML reader and so gives an error for labels and
  // taints alike.
  const std::string bad = dir.Write("bad.yaml", "gpu: [\n");
  struct Exit {
    std::vector<std::string> labels;
    std::vector<std::string> taints;
    int status;
  };
  // Nothing to check gives 2. A good labels document does not make up for a bad taints document,
  // and a file that cannot be opened counts as an error, so both give 1.
  const std::vector<Exit> cases = {
      {{}, {}, 2},        {{good}, {}, 0},
      {{empty}, {}, 0},  // warnings only
      {{good}, {bad}, 1}, {{dir.Path("missing.yaml")}, {}, 1},
  };
  for (const Exit& c : cases) {
    CheckOptions options;
    options.labels = c.labels;
    options.taints = c.taints;
    std::ostringstream out, err;
    // Both streams are printed on a mismatch, showing the problems and the counts behind the wrong
    // status.
    EXPECT_EQ(RunCheck(options, out, err), c.status) << out.str() << err.str();
  }
}

}  // namespace
}  // namespace norvane::app
