/*
 * Runs the same page bodies through DecodeListPage and DecodeWholeListPage and requires the same
 * outcome from both, error text included. DecodeWith flattens a run into a Decoded, which the
 * table test then compares field by field. The bodies cover good pages, items that fail to decode,
 * and text that fails to parse.
 */
#include "kube/internal/list_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::kube::internal {
namespace {

struct Decoded {
  std::string status;  // "ok" or the error
  std::vector<std::string> keys;
  std::string version;
  std::string next;
};

template <typename DecodeFn>
Decoded DecodeWith(DecodeFn decode_page, const std::string& body) {
  simdjson::dom::parser parser;
  DecodedPage page;
  Decoded out;
  Status status = decode_page(body, parser, DecodeNode, page, out.version, out.next);
  out.status = status ? "ok" : status.error().message();
  // A failed run may leave items decoded before the failure in the page, so keys are gathered on
  // success alone.
  if (status) {
    for (const auto& [key, obj] : page) out.keys.push_back(key + "@" + obj->Metadata.Name);
  }
  return out;
}

// The label value holds brackets and a comma, which must not cut the item when the page is split.
std::string Node(const std::string& name) {
  return R"({"kind":"Node","metadata":{"name":")" + name + R"(","labels":{"a":"[,]"}}})";
}

TEST(DecodeListPageTest, ItemByItemAnswersAsAWholeParse) {
  // In the page these arrays sit inside the object, the items array and the item, 1022 + 3 = 1025
  // levels against simdjson's default limit of 1024. The item alone has 1023, which passes unless
  // its parser's limit is lowered by the two outer levels.
  const std::string deep = std::string(1022, '[') + std::string(1022, ']');
  struct Case {
    std::string name;
    std::string body;
    std::string status_prefix;
  } cases[] = {
      {"two nodes",
       R"({"metadata":{"resourceVersion":"5","continue":"c"},"items":[)" + Node("a") + "," +
           Node("b") + "]}",
       "ok"},
      {"no items", R"({"metadata":{"resourceVersion":"5"}})", "ok"},
      {"items not a list", R"({"items":{"a":1}})", "decode list: items: must be a list"},
      {"a bad item before one that is not JSON",
       R"({"items":[{"metadata":{}},{"metadata":{"name":"b"},}]})", "decode list: "},
      {"a bad item before good ones", R"({"items":[{"metadata":{"labels":[]}},)" + Node("b") + "]}",
       "decode list item: "},
      {"a nameless item", R"({"items":[)" + Node("a") + R"(,{"kind":"Node"}]})",
       "decode list item: an object without a name"},
      {"not UTF-8 in an item", "{\"items\":[" + Node("a\xff") + "]}", "decode list: "},
      {"nested too deep for the page", R"({"items":[{"metadata":{"name":"a"},"x":)" + deep + "}]}",
       "decode list: "},
      {"text after the page", R"({"items":[]} x)", "decode list: "},
      {"empty body", "", "decode list: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded whole = DecodeWith(DecodeWholeListPage, c.body);
    const Decoded cut = DecodeWith(DecodeListPage, c.body);
    EXPECT_EQ(cut.status.rfind(c.status_prefix, 0), 0u) << cut.status;
    EXPECT_EQ(cut.status, whole.status);
    EXPECT_EQ(cut.keys, whole.keys);
    // On failure the two may differ here: the whole parse reads both fields before it decodes
    // items, the cut one after.
    if (cut.status == "ok") {
      EXPECT_EQ(cut.version, whole.version);
      EXPECT_EQ(cut.next, whole.next);
    }
  }
  // Agreement alone would also hold if both decoders were wrong in the same way, so one page is
  // checked against fixed values.
  const Decoded two = DecodeWith(DecodeListPage, cases[0].body);
  EXPECT_EQ(two.keys, (std::vector<std::string>{"a@a", "b@b"}));
  EXPECT_EQ(two.version, "5");
  EXPECT_EQ(two.next, "c");
}

}  // namespace
}  // namespace norvane::kube::internal
