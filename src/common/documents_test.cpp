/*
 * Feeds YAML texts to the four decoders and compares the decoded state or the error with what a
 * table row expects. The shape tables go through RunCases, which also demands a line and column in
 * every error. A separate test pins one complete message, position included. The last test
 * generates short texts whose aliases expand to many times their size, and checks on both sides of
 * the limit of a million entries.
 */
#include "common/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

namespace norvane {

// gtest finds this by argument-dependent lookup, which does not look into an unnamed namespace, so
// the printers must stay outside the one below. A taint without a value prints as
// `{maintenance=:NoExecute}`.
void PrintTo(const Taint& t, std::ostream* os) {
  *os << "{" << t.Key << "=" << t.Value << ":" << t.Effect << "}";
}
// A group with label a: b and node n1 prints as `labels{a=b,} nodes{n1,}`.
void PrintTo(const NodegroupLabelsState& s, std::ostream* os) {
  *os << "labels{";
  for (const auto& [k, v] : s.Labels) *os << k << "=" << v << ",";
  *os << "} nodes{";
  for (const auto& [k, v] : s.Nodes) *os << k << ",";
  *os << "}";
}
void PrintTo(const NodegroupTaintsState& s, std::ostream* os) {
  *os << "taints{";
  for (const auto& t : s.Taints) PrintTo(t, os);
  *os << "} nodes{";
  for (const auto& [k, v] : s.Nodes) *os << k << ",";
  *os << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The value is the same for every name because a document expresses membership only: `n1:` and
// `n1: {zone: a}` must compare equal.
std::map<std::string, bool> Members(std::initializer_list<std::string> names) {
  std::map<std::string, bool> nodes;
  for (const auto& name : names) nodes.emplace(name, true);
  return nodes;
}

// A case either decodes to `want` or fails with a message containing `error`.
template <typename T>
struct Case {
  std::string name;
  std::string text;
  T want;
  // A part of the message, not all of it. Empty means that decoding must succeed; otherwise `want`
  // is ignored, which is why failing rows leave it as {}.
  std::string error;
};

template <typename T, typename Decode>
void RunCases(const std::vector<Case<T>>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<T> got = decode(c.text);
    // The ASSERT macros guard the reads of error() and *got after them. They return from this
    // function only, so a row that fails one also ends the rest of its table.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      // Every decoding error points at the place in the text.
      EXPECT_THAT(got.error().message(),
                  MatchesRegex("yaml-cpp: error at line [0-9]+, column [0-9]+: .*"));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeLabelsState, GroupMapDocuments) {
  // A bad key is reported under "labels" but a bad value under "label", since DecodeMapping reads
  // keys under the mapping's own name. A repeated group is decoded before emplace drops it, so the
  // second `g` cannot override the first, yet `g: text` there still fails the read. A group with a
  // null record stays in the result as an empty one.
  std::vector<Case<LabelsState>> cases = {
      {"worked example",
       "gpu-pool:\n"
       "  labels:\n"
       "    accelerator: nvidia\n"
       "    tier: batch\n"
       "  nodes:\n"
       "    worker-gpu-0:\n"
       "    worker-gpu-1:\n"
       "web-pool:\n"
       "  labels:\n"
       "    tier: web\n"
       "  nodes:\n"
       "    worker-0:\n",
       {{"gpu-pool",
         {{{"accelerator", "nvidia"}, {"tier", "batch"}},
          Members({"worker-gpu-0", "worker-gpu-1"})}},
        {"web-pool", {{{"tier", "web"}}, Members({"worker-0"})}}},
       ""},
      {"empty text", "", {}, ""},
      {"comment only", "# no groups yet\n", {}, ""},
      {"null document", "~\n", {}, ""},
      {"group without keys", "g:\n", {{"g", {}}}, ""},
      {"group without nodes has no members",
       "g:\n  labels:\n    a: b\n",
       {{"g", {{{"a", "b"}}, {}}}},
       ""},
      {"group without labels has none",
       "g:\n  nodes:\n    n1:\n",
       {{"g", {{}, Members({"n1"})}}},
       ""},
      {"unknown keys ignored",
       "g:\n  owner: [x, y]\n  labels: {a: b}\n  nodes: {n1: }\n  extra: {k: v}\n",
       {{"g", {{{"a", "b"}}, Members({"n1"})}}},
       ""},
      {"any node values give the same membership",
       "g:\n  nodes:\n    n1:\n    n2: {}\n    n3: yes\n    n4: [1, 2]\n    n5: {zone: a}\n    n6: "
       "~\n",
       {{"g", {{}, Members({"n1", "n2", "n3", "n4", "n5", "n6"})}}},
       ""},
      {"scalar label values taken as written",
       "g:\n  labels:\n    octal: 017\n    bool: true\n    float: 1.50\n    quoted: 'x y'\n",
       {{"g", {{{"octal", "017"}, {"bool", "true"}, {"float", "1.50"}, {"quoted", "x y"}}, {}}}},
       ""},
      // A YAML null is an empty value; only the text "null" (quoted) is the word itself.
      {"null label values read as empty text",
       "g:\n  labels:\n    empty:\n    tilde: ~\n    word: null\n    quoted: \"null\"\n",
       {{"g", {{{"empty", ""}, {"tilde", ""}, {"word", ""}, {"quoted", "null"}}, {}}}},
       ""},
      {"duplicate group keeps the first",
       "g:\n  labels: {a: '1'}\ng:\n  labels: {a: '2'}\n",
       {{"g", {{{"a", "1"}}, {}}}},
       ""},
      {"bad duplicate group still fails",
       "g:\n  labels: {a: '1'}\ng: text\n",
       {},
       "node group: expected a mapping, found a scalar"},
      {"nodes as a sequence",
       "g:\n  nodes:\n    - n1\n    - n2\n",
       {},
       "nodes: expected a mapping, found a sequence"},
      {"nodes as a scalar", "g:\n  nodes: n1\n", {}, "nodes: expected a mapping, found a scalar"},
      {"labels as a sequence",
       "g:\n  labels: [a, b]\n",
       {},
       "labels: expected a mapping, found a sequence"},
      {"label value as a mapping",
       "g:\n  labels:\n    a: {b: c}\n",
       {},
       "label: expected a scalar, found a mapping"},
      {"label key as a sequence",
       "g:\n  labels:\n    ? [a, b]\n    : c\n",
       {},
       "labels: expected a scalar, found a sequence"},
      {"group as a scalar", "g: text\n", {}, "node group: expected a mapping, found a scalar"},
      {"document as a sequence", "- g\n", {}, "document: expected a mapping, found a sequence"},
      {"document as a scalar", "just text\n", {}, "document: expected a mapping, found a scalar"},
      {"syntax error", "g:\n  labels: [a,\n", {}, "error at line"},
      {"one bad group fails the whole read",
       "good:\n  nodes: {n1: }\nbad:\n  nodes: [n2]\n",
       {},
       "nodes: expected a mapping"},
  };
  RunCases(cases, DecodeLabelsState);
}

TEST(DecodeLabelsState, ErrorNamesLineAndColumn) {
  Result<LabelsState> got = DecodeLabelsState("g:\n  nodes:\n    - n1\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "yaml-cpp: error at line 3, column 5: nodes: expected a mapping, found a sequence");
}

TEST(DecodeTaintsState, GroupMapDocuments) {
  // Taints form a list, so order counts and a repeated item stays, unlike a repeated group key.
  // DecodeTaints appends the taint before it looks at the item, so a bare `-` yields an empty
  // taint instead of being skipped. The effect is not checked here: `noschedule` decodes as
  // written.
  std::vector<Case<TaintsState>> cases = {
      {"worked example",
       "gpu-pool:\n"
       "  taints:\n"
       "    - key: dedicated\n"
       "      value: gpu\n"
       "      effect: NoSchedule\n"
       "    - key: maintenance\n"
       "      value:\n"
       "      effect: NoExecute\n"
       "  nodes:\n"
       "    worker-gpu-0:\n"
       "    worker-gpu-1:\n",
       {{"gpu-pool",
         {{{"dedicated", "gpu", "NoSchedule"}, {"maintenance", "", "NoExecute"}},
          Members({"worker-gpu-0", "worker-gpu-1"})}}},
       ""},
      {"empty text", "", {}, ""},
      {"missing value and unknown keys",
       "g:\n  taints:\n    - {key: k, effect: NoSchedule, x: 1}\n",
       {{"g", {{{"k", "", "NoSchedule"}}, {}}}},
       ""},
      {"any effect text decodes",
       "g:\n  taints:\n    - {key: k, value: v, effect: noschedule}\n",
       {{"g", {{{"k", "v", "noschedule"}}, {}}}},
       ""},
      {"order and duplicates kept",
       "g:\n  taints:\n    - {key: b, effect: NoExecute}\n    - {key: a, effect: NoSchedule}\n"
       "    - {key: b, effect: NoExecute}\n",
       {{"g", {{{"b", "", "NoExecute"}, {"a", "", "NoSchedule"}, {"b", "", "NoExecute"}}, {}}}},
       ""},
      {"null item is an empty taint", "g:\n  taints:\n    -\n", {{"g", {{Taint{}}, {}}}}, ""},
      {"null taints list", "g:\n  taints:\n", {{"g", {}}}, ""},
      {"taints as a mapping",
       "g:\n  taints:\n    key: k\n",
       {},
       "taints: expected a sequence, found a mapping"},
      {"taint as a scalar",
       "g:\n  taints:\n    - k=v:NoSchedule\n",
       {},
       "taint: expected a mapping, found a scalar"},
      {"taint key as a sequence",
       "g:\n  taints:\n    - key: [a]\n",
       {},
       "key: expected a scalar, found a sequence"},
      {"nodes as a sequence",
       "g:\n  taints: []\n  nodes: [n1]\n",
       {},
       "nodes: expected a mapping, found a sequence"},
  };
  RunCases(cases, DecodeTaintsState);
}

TEST(DecodeNodegroupLabelsState, OneGroupDocuments) {
  // The root is the record itself, so a scalar document is reported as "node group", not
  // "document". A group map given to this decoder is no error: `gpu-pool` is just an unknown key,
  // and the result is empty.
  std::vector<Case<NodegroupLabelsState>> cases = {
      {"worked example",
       "labels:\n  accelerator: nvidia\nnodes:\n  worker-gpu-0:\n",
       {{{"accelerator", "nvidia"}}, Members({"worker-gpu-0"})},
       ""},
      {"empty text", "", {}, ""},
      {"a group map is read as unknown keys", "gpu-pool:\n  labels: {a: b}\n", {}, ""},
      {"scalar document", "labels\n", {}, "node group: expected a mapping, found a scalar"},
      {"nodes as a sequence", "nodes: [n1]\n", {}, "nodes: expected a mapping, found a sequence"},
  };
  RunCases(cases, DecodeNodegroupLabelsState);
}

TEST(DecodeNodegroupTaintsState, OneGroupDocuments) {
  // The unclosed bracket fails in the parser, before counting or decoding starts. The row matches
  // only "error at line", as the words after the position are the library's.
  std::vector<Case<NodegroupTaintsState>> cases = {
      {"worked example",
       "taints:\n  - key: dedicated\n    value: gpu\n    effect: NoSchedule\nnodes:\n  "
       "worker-gpu-0:\n",
       {{{"dedicated", "gpu", "NoSchedule"}}, Members({"worker-gpu-0"})},
       ""},
      {"empty text", "", {}, ""},
      {"taints as a scalar", "taints: none\n", {}, "taints: expected a sequence, found a scalar"},
      {"syntax error", "taints: [\n", {}, "error at line"},
  };
  RunCases(cases, DecodeNodegroupTaintsState);
}

// `groups` groups whose `key` all alias one anchored collection of the first group, written
// by `item` for each of its `items` entries.
std::string AliasingDocument(int groups, const std::string& key, int items,
                             std::string (*item)(int)) {
  // The anchor has to come before its aliases, so the first group is written out and the loop
  // starts at 1. Two groups with one node give `g0:`, `nodes: &shared`, `node-0:` and then `g1:
  // {nodes: *shared}`. The text grows with groups plus items, the expansion with groups times
  // items.
  std::string text = "g0:\n  " + key + ": &shared\n";
  for (int i = 0; i < items; ++i) text += "    " + item(i) + "\n";
  for (int g = 1; g < groups; ++g) text += "g" + std::to_string(g) + ": {" + key + ": *shared}\n";
  return text;
}

std::string NodeName(int i) { return "node-" + std::to_string(i) + ":"; }
// Each item is a mapping of two keys, so it counts as three entries: itself and its keys.
std::string TaintItem(int i) { return "- {key: k" + std::to_string(i) + ", effect: NoSchedule}"; }

TEST(DecodeDocuments, SizeBoundedWithAliasesExpanded) {
  struct BombCase {
    std::string name;
    std::string text;
    // Both decoders are reduced to a size so that one table can hold rows for either.
    std::function<Result<std::size_t>(std::string_view)> decode;  // entries of the last group
    std::size_t want;                                             // 0: fails
  };
  auto labels = [](std::string_view text) -> Result<std::size_t> {
    Result<LabelsState> got = DecodeLabelsState(text);
    if (!got.ok()) return got.error();
    // The last group in key order, not in the text: of g0 to g49 that is g9. It takes its nodes
    // through the alias, so a size of 1000 shows that the alias was followed.
    return got->rbegin()->second.Nodes.size();
  };
  auto taints = [](std::string_view text) -> Result<std::size_t> {
    Result<TaintsState> got = DecodeTaintsState(text);
    if (!got.ok()) return got.error();
    return got->rbegin()->second.Taints.size();
  };
  // Within the bound, 50 groups of 1000 nodes come to about 50 000 entries, and the same number of
  // taints to about 150 000 because their keys count too. In the last row substr(4) cuts the
  // leading "g0:" and its line break, so that the record can be given an anchor of its own.
  const std::vector<BombCase> cases = {
      {"a shared nodes map within the bound", AliasingDocument(50, "nodes", 1000, NodeName), labels,
       1000},
      // Two million entries from a 50 KB text.
      {"a shared nodes map past the bound", AliasingDocument(2000, "nodes", 1000, NodeName), labels,
       0},
      {"a shared taint list within the bound", AliasingDocument(50, "taints", 1000, TaintItem),
       taints, 1000},
      {"a shared taint list past the bound", AliasingDocument(2000, "taints", 1000, TaintItem),
       taints, 0},
      // 2 000 groups of one shared map of 20 000 names: 40 million entries from 540 KB.
      {"a shared nodes map far past the bound", AliasingDocument(2000, "nodes", 20000, NodeName),
       labels, 0},
      {"whole groups naming one large record",
       "g0: &big\n" + AliasingDocument(1, "nodes", 20000, NodeName).substr(4) +
           [] {
             // Here the alias stands for the whole record, so the expansion has to be counted
             // through the group's value and not only through its `nodes`.
             std::string more;
             for (int g = 1; g < 2000; ++g) more += "g" + std::to_string(g) + ": *big\n";
             return more;
           }(),
       labels, 0},
  };
  for (const BombCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::size_t> got = c.decode(c.text);
    if (c.want != 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // The pattern has to match the entire message, which sets this failure apart from a syntax or
    // shape error; only the position is left open.
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(),
                MatchesRegex("yaml-cpp: error at line [0-9]+, column [0-9]+: document too large: "
                             "more than 1000000 entries with aliases expanded"));
  }
}

}  // namespace
}  // namespace norvane
