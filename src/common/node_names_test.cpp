/*
 * Checks the set against plain vectors and the map it stands in for: order and repeats,
 * membership, and equality. Listed walks a set through its iterator, so the tests that use it
 * cover iteration as well as the stored names. Sets with no names appear in each test, as they are
 * kept without a block.
 */
#include "common/node_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace norvane {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Listed(const NodeNames& names) {
  std::vector<std::string> listed;
  for (const auto& [name, member] : names) {
    // The flag reads true even for names a map gave as false.
    EXPECT_TRUE(member);
    listed.emplace_back(name);
  }
  return listed;
}

TEST(NodeNamesTest, KeepsEachNameOnceInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string_view> given;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"one", {"worker-0"}, {"worker-0"}},
      {"unsorted with repeats", {"b", "a", "c", "a", "b"}, {"a", "b", "c"}},
      {"empty name and prefixes", {"ab", "", "a", "abc"}, {"", "a", "ab", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeNames names = NodeNames::FromNames(c.given);
    EXPECT_THAT(Listed(names), ElementsAreArray(c.want));
    EXPECT_EQ(names.size(), c.want.size());
    EXPECT_EQ(names.empty(), c.want.empty());
  }
}

TEST(NodeNamesTest, ContainsOnlyItsNames) {
  const NodeNames names = NodeNames::FromNames({"node-10", "node-2", "", "node-1"});
  for (std::string_view member : {"", "node-1", "node-10", "node-2"}) {
    EXPECT_TRUE(names.contains(member)) << member;
  }
  // These sort between and after the stored names: "node-100" falls between "node-10" and
  // "node-2", and "z" past the end, where the search stops at size().
  for (std::string_view other : {"node", "node-0", "node-100", "node-3", "a", "z"}) {
    EXPECT_FALSE(names.contains(other)) << other;
  }
  EXPECT_FALSE(NodeNames().contains(""));
}

TEST(NodeNamesTest, ReadsAsTheMapItReplaces) {
  const NodeNames from_map(std::map<std::string, bool>{{"b", false}, {"a", true}});
  // "a" is true in the map and false here, yet the sets compare equal.
  const NodeNames from_list = {{"a", false}, {"b", true}};
  EXPECT_EQ(from_map, from_list);
  EXPECT_EQ(from_map, NodeNames::FromNames({"b", "a", "b"}));
  NodeNames copy = from_map;
  EXPECT_EQ(copy, from_map);
  EXPECT_THAT(Listed(copy), ElementsAreArray({"a", "b"}));

  // Equal texts split differently are different sets.
  EXPECT_NE(NodeNames::FromNames({"ab", "c"}), NodeNames::FromNames({"a", "bc"}));
  EXPECT_NE(from_map, NodeNames::FromNames({"a"}));
  EXPECT_NE(from_map, NodeNames());
  EXPECT_EQ(NodeNames(), NodeNames::FromNames({}));
}

}  // namespace
}  // namespace norvane
