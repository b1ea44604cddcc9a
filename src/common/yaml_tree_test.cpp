#include "common/yaml_tree.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

namespace norvane {
namespace {

// Expects `got` to be `want` as far as `depth` levels down (aliases may make cycles): type,
// mark, scalar text, entries in order, and the first-key lookup of every scalar key.
void ExpectSame(const YAML::Node& want, const YamlNode& got, int depth) {
  ASSERT_EQ(got.Type(), want.Type());
  EXPECT_EQ(got.Mark().pos, want.Mark().pos);
  EXPECT_EQ(got.Mark().line, want.Mark().line);
  EXPECT_EQ(got.Mark().column, want.Mark().column);
  if (want.IsScalar()) {
    EXPECT_EQ(got.Scalar(), want.Scalar());
  }
  if (!want.IsMap() && !want.IsSequence()) return;
  ASSERT_EQ(got.size(), want.size());
  if (depth == 0) return;
  std::size_t i = 0;
  for (const auto& entry : want) {
    if (want.IsSequence()) {
      ExpectSame(entry, got.Child(i++), depth - 1);
      continue;
    }
    ExpectSame(entry.first, got.Child(2 * i), depth - 1);
    ExpectSame(entry.second, got.Child(2 * i + 1), depth - 1);
    ++i;
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    const YAML::Node first = want[key.c_str()];
    const std::optional<YamlNode> found = got.Find(key);
    ASSERT_EQ(found.has_value(), first.IsDefined()) << key;
    if (found) ExpectSame(first, *found, 0);
  }
}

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
    SCOPED_TRACE(text);
    std::optional<YAML::Node> want;
    std::string want_error;
    try {
      want = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      want_error = e.what();
    }
    std::optional<YamlTree> got;
    std::string got_error;
    try {
      got = YamlTree::Load(text);
    } catch (const YAML::Exception& e) {
      got_error = e.what();
    }
    EXPECT_EQ(got_error, want_error);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) ExpectSame(*want, got->Root(), 6);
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
