#include "kube/internal/list_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::kube::internal {
namespace {

TEST(CutListItemsTest, CutsTheTopLevelItemsArray) {
  struct Case {
    std::string page;
    std::string rest;
    std::vector<std::string> items;
  } cases[] = {
      {R"({"kind":"NodeList","metadata":{"resourceVersion":"7"},"items":[{"a":1},{"b":[2,{"c":3}]}]})",
       R"({"kind":"NodeList","metadata":{"resourceVersion":"7"},"items":[]})",
       {R"({"a":1})", R"({"b":[2,{"c":3}]})"}},
      // Brackets, braces, commas and escaped quotes inside strings are text.
      {R"( { "items" : [ {"n":"a,]}\"{["} , "x\\" ] , "metadata" : {"items":"not these"} } )",
       R"( { "items" : [] , "metadata" : {"items":"not these"} } )",
       {R"({"n":"a,]}\"{["})", R"("x\\")"}},
      {R"({"items":[],"metadata":{}})", R"({"items":[],"metadata":{}})", {}},
      {R"({"items":[ ]})", R"({"items":[]})", {}},
      // A member whose value is "items" is not the member.
      {R"({"kind":"items","items":[1]})", R"({"kind":"items","items":[]})", {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ListItems cut;
    ASSERT_TRUE(CutListItems(c.page, cut));
    EXPECT_EQ(cut.rest, c.rest);
    EXPECT_EQ(std::vector<std::string>(cut.items.begin(), cut.items.end()), c.items);
  }
}

TEST(CutListItemsTest, LeavesEveryOtherShapeToAWholeParse) {
  for (const std::string page : {
           R"([{"items":[]}])",              // not an object
           R"({"metadata":{"items":[1]}})",  // no top-level items
           R"({"items":{"a":1}})",           // not an array
           R"({"items":"[1,2]"})",           // a string
           R"({"items":null})",              // a scalar
           R"({"items":[1],"items":[2]})",   // twice
           R"({"items":[1,]})",              // a trailing comma
           R"({"items":[,1]})",              // an empty item
           R"({"items":[1,2})",              // badly nested
           R"({"items":[1,2]}})",            // closed twice
           R"({"items":[1,2]} x)",           // text after the object
           R"({"items":["open string]})",    // an unterminated string
           R"({"items":[{"a":1}])",          // unclosed
           "",
       }) {
    ListItems cut;
    EXPECT_FALSE(CutListItems(page, cut)) << page;
  }
}

}  // namespace
}  // namespace norvane::kube::internal
