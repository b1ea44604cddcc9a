/*
 * Feeds literal JSON to the two parsers and checks the decoded fields and how the error messages
 * begin, leaving the rest of their wording open.
 */
#include "kube/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::kube {
namespace {

TEST(ParseSecretListTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;  // "namespace/name:type" in list order
    std::string error;              // non-empty: the wanted error's beginning
  };
  // b stands before a, so sorting by name would fail the first case, and the item without a type
  // must end in a bare colon.
  const std::vector<Case> cases = {
      {"two secrets in list order",
       R"({"items":[{"metadata":{"name":"b","namespace":"kube-system"},"type":"Opaque"},
                    {"metadata":{"name":"a","namespace":"kube-system"}}]})",
       {"kube-system/b:Opaque", "kube-system/a:"},
       ""},
      {"no items", R"({"kind":"SecretList"})", {}, ""},
      {"null items", R"({"items":null})", {}, ""},
      {"not JSON", "{", {}, "decoding secret list: "},
      {"items not a list", R"({"items":{}})", {}, "decoding secret list: items must be a list"},
      {"a bad item", R"({"items":[{"data":{"k":"not base64!"}}]})", {}, "decoding secret list: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ObjectPtr>> got = ParseSecretList(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
      // An error case has no value to read, so it skips the list comparison below.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> seen;
    for (const ObjectPtr& obj : *got) {
      // The cast to a reference throws std::bad_cast if an element is not a Secret, which fails
      // the test instead of reading the wrong type.
      seen.push_back(obj->Metadata.Namespace + "/" + obj->Metadata.Name + ":" +
                     dynamic_cast<const Secret&>(*obj).Type);
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST(ParseNodeTest, KeepsTaintsAndTellsBadJson) {
  Result<std::shared_ptr<const Node>> node = ParseNode(
      R"({"metadata":{"name":"n1"},"spec":{"taints":[{"key":"k","effect":"NoSchedule"}]}})");
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ((*node)->Metadata.Name, "n1");
  ASSERT_EQ((*node)->Taints.size(), 1u);
  EXPECT_EQ((*node)->Taints[0].Key, "k");
  // An unclosed array fails in the JSON parser itself, before any decoding; 13 is the length of
  // the expected prefix.
  Result<std::shared_ptr<const Node>> bad = ParseNode("[");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, 13), "decode node: ");
}

}  // namespace
}  // namespace norvane::kube
