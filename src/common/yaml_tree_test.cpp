#include "common/yaml_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "yaml_tree/yaml_tree_compare.h"

namespace norvane {
namespace {

// The documents where a loader could go its own way: every kind of null, aliases (of
// scalars, collections, keys, themselves), redefined anchors, duplicate keys, complex and
// null keys, flow and block styles, tags, several documents, and bad texts.
TEST(YamlTreeTest, LoadsWhatYamlCppLoads) {
  for (const std::string text : {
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
       }) {
    EXPECT_EQ(testing::YamlTreeDifference(text, 6), "") << text;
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
