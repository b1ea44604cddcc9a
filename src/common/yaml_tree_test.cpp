#include "common/yaml_tree.h"

#include <gtest/gtest.h>

#include <yaml-cpp/exceptions.h>

#include <optional>
#include <string>
#include <vector>

#include "yaml_tree/yaml_tree_compare.h"

namespace norvane {
namespace {

// The documents where a loader could go its own way: every kind of null, aliases (of
// scalars, collections, keys, themselves), redefined anchors, duplicate keys, complex and
// null keys, flow and block styles, tags and quoting, several documents, bad texts, and
// nesting on either side of yaml-cpp's depth guard.
TEST(YamlTreeTest, LoadsWhatYamlCppLoads) {
  for (const std::string& text : std::vector<std::string>{
           "",
           "# only a comment\n",
           "---\n",
           "plain",
           "g:\n  labels:\n    a: '1'\n  nodes:\n    n1:\n    n2: ~\n    n3: null\n    n4: x\n",
           "a: 1\na: 2\nb: {a: 3, a: 4}\n",
           "a: !!null x\nb: !!str ~\nc: \"null\"\nd: ''\ne: Null\nf: NULL\n~: g\nnull: h\n",
           "base: &b {x: 1, y: [2, 3]}\nuse: *b\nagain: *b\n",
           "&a x: &a y\n*a : z\nlast: *a\n",
           "self: &s [1, *s, {k: *s}]\n",
           "? [a, b]\n: c\n? {d: e}\n: f\n? g\n",
           "- a\n-\n- - b\n  - c\n- {x, y: }\n- [ ]\n- {}\n",
           "t: |\n  line one\n  line two\nf: >\n  folded\n  text\nq: \"esc\\0aped\\ttab\"\n",
           "x: !custom {a: 1}\ny: !!seq [1]\nz: !!map {}\n",
           "a: '1'\nb: \"2\"\nc: !!str 3\nd: 4\ne: !!int 5\nf: !x 6\n",
           "first: 1\n---\nsecond: 2\n",
           "first: 1\n---\n[unclosed\n",
           "a: [1, 2\n",
           "a: *missing\n",
           "a:\n  b: 1\n c: 2\n",
           "a: b: c\n",
           "- a\nb: c\n",
           "{a: 1}}\n",
           "key: \"unterminated\n",
           "\t- tab\n",
           std::string(499, '[') + std::string(499, ']'),
           std::string(500, '[') + std::string(500, ']'),
           std::string(499, '[') + "x" + std::string(499, ']'),
       }) {
    EXPECT_EQ(testing::YamlTreeDifference(text, 6), "") << text;
  }
}

TEST(YamlTreeTest, RefusalsSayWhatAndWhere) {
  struct Case {
    std::string text;
    DuplicateKeys duplicates;
    std::string error;  // after "yaml-cpp: error at "
  };
  const std::vector<Case> cases = {
      // yaml-cpp says "bad file" at the document's start.
      {std::string(2000, '[') + std::string(2000, ']'), DuplicateKeys::kKeep,
       "line 1, column 499: nesting deeper than 499 levels"},
      {"a:\n  b:\n    c: x\n", DuplicateKeys::kKeep, ""},
      {"a: 1\nb: 2\na: 3\n", DuplicateKeys::kRefuse,
       "line 3, column 1: duplicate key \"a\" (first at line 1, column 1)"},
      {"s:\n  {'k': 1, x: 2, k: 3}\n", DuplicateKeys::kRefuse,
       "line 2, column 18: duplicate key \"k\" (first at line 2, column 4)"},
      // A mapping that aliases name again is one mapping: its keys are not repeated.
      {"a: &m {k: 1}\nb: *m\nc: [*m, *m]\n", DuplicateKeys::kRefuse, ""},
      {"&k a: 1\n*k : 2\n", DuplicateKeys::kRefuse,
       "line 2, column 1: duplicate key \"a\" (first at line 1, column 1)"},
      {"? [a]\n: 1\n? [a]\n: 2\n", DuplicateKeys::kRefuse, ""},  // no text: left to the reader
      {"a: 1\na: 2\n", DuplicateKeys::kKeep, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      YamlTree::Load(c.text, c.duplicates);
    } catch (const YAML::Exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error.empty() ? "" : "yaml-cpp: error at " + c.error) << c.text;
  }
}

TEST(YamlTreeTest, AbsentNodeReadsAsNull) {
  const YamlNode absent;
  EXPECT_TRUE(absent.IsNull());
  EXPECT_TRUE(absent.Mark().is_null());
  EXPECT_EQ(absent.size(), 0u);
  EXPECT_EQ(absent.Find("a"), std::nullopt);
  const YamlTree tree = YamlTree::Load("[a]");
  EXPECT_EQ(tree.Root().Find("a"), std::nullopt);  // a sequence has no keys
}

}  // namespace
}  // namespace norvane
