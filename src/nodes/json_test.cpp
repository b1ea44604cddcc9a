/*
 * Pins the exact text of the label and taint documents. Tables pair inputs with the full expected
 * string, and a separate JSON library confirms that the patches parse, so a mistake in an expected
 * string cannot hide broken syntax. The last tests cover the renderings of what a node carries and
 * hold each Check function to the result and message of its rendering.
 */
#include "nodes/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace norvane::nodes {
namespace {

TEST(PrepareLabels, Documents) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string want;
  };
  // The cases separate three things that look alike: the word "null" is a removal, near misses
  // such as "NULL" or "null " are plain strings, and an empty value is a string too.
  const std::vector<Case> cases = {
      {"one label", {{"a", "1"}}, R"({"metadata":{"labels":{"a":"1"}}})"},
      {"empty map", {}, R"({"metadata":{"labels":{}}})"},
      {"null removes",
       {{"gone", "null"}, {"kept", "x"}},
       R"({"metadata":{"labels":{"gone":null,"kept":"x"}}})"},
      {"only the exact word is null",
       {{"a", "_null"}, {"b", "NULL"}, {"c", "null "}},
       R"({"metadata":{"labels":{"a":"_null","b":"NULL","c":"null "}}})"},
      {"empty value is a string", {{"a", ""}}, R"({"metadata":{"labels":{"a":""}}})"},
      {"quotes and backslashes escaped",
       {{"k\"ey", "va\\l\"ue"}},
       R"({"metadata":{"labels":{"k\"ey":"va\\l\"ue"}}})"},
      {"control characters escaped",
       {{"a\nb", std::string("x\x01y\tz")}},
       R"({"metadata":{"labels":{"a\nb":"x\u0001y\tz"}}})"},
      {"invalid UTF-8 replaced", {{"a", "\xff"}}, R"({"metadata":{"labels":{"a":"\ufffd"}}})"},
      {"valid UTF-8 kept",
       {{"a", "caf\xC3\xA9"}},
       "{\"metadata\":{\"labels\":{\"a\":\"caf\xC3\xA9\"}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = PrepareLabels(c.labels);
    EXPECT_EQ(doc, c.want);
    // accept reports bad syntax as false instead of throwing, so the remaining cases still run.
    EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
  }
}

// Reads the values back through a parser, which shows that the escaping loses nothing, whatever
// its exact spelling.
TEST(PrepareLabels, RoundTripsThroughAJSONReader) {
  const std::map<std::string, std::string> labels = {
      {"example.com/role", "web"}, {"q\"uote", "back\\slash"}, {"removed", "null"}, {"e", ""}};
  const auto doc = nlohmann::json::parse(PrepareLabels(labels));
  const auto& got = doc.at("metadata").at("labels");
  // With equal sizes and every key found below, the document can hold no extra label.
  ASSERT_EQ(got.size(), labels.size());
  for (const auto& [key, value] : labels) {
    SCOPED_TRACE(key);
    if (value == "null") {
      EXPECT_TRUE(got.at(key).is_null());
    } else {
      EXPECT_EQ(got.at(key), value);
    }
  }
}

TEST(TaintsPatch, Documents) {
  const Taint gpu{"dedicated", "gpu", "NoSchedule"};
  // The fixed text around the two taint lists. Each expected patch is `test`, the tested list,
  // `add`, the new list and the closing brackets.
  const std::string test = R"([{"op":"test","path":"/spec/taints","value":)";
  const std::string add = R"(},{"op":"add","path":"/spec/taints","value":)";
  struct Case {
    std::string name;
    std::vector<kube::NodeTaint> tested;
    std::vector<Taint> taints;
    std::string want;
  };
  // The second case shows the two spellings side by side: taint "m" has no value, so the tested
  // list leaves the member out while the added list writes "value":"". The timeAdded of "d"
  // appears only in the tested list.
  const std::vector<Case> cases = {
      {"one taint on a node without taints",
       {},
       {gpu},
       test + "null" + add + R"([{"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}])"},
      {"tested as the server writes them, written with every member",
       {{"m", "", "NoExecute", ""}, {"d", "x", "NoSchedule", "2026-01-02T03:04:05Z"}},
       {{"m", "", "NoExecute"}},
       test +
           R"([{"key":"m","effect":"NoExecute"},)"
           R"({"key":"d","value":"x","effect":"NoSchedule","timeAdded":"2026-01-02T03:04:05Z"}])" +
           add + R"([{"key":"m","value":"","effect":"NoExecute"}]}])"},
      {"empty list",
       {{"a", "", "E", ""}},
       {},
       test + R"([{"key":"a","effect":"E"}])" + add + "[]}]"},
      {"escaping",
       {{"q\"", "", "E", ""}},
       {{"a\"b", "c\\d", "E"}},
       test + R"([{"key":"q\"","effect":"E"}])" + add +
           R"([{"key":"a\"b","value":"c\\d","effect":"E"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> patch = TaintsPatch(c.tested, c.taints);
    // Must stop the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(patch.ok());
    EXPECT_EQ(*patch, c.want);
    EXPECT_TRUE(nlohmann::json::accept(*patch));
  }
  // 0xFF can never occur in UTF-8, so the new taint's value makes the whole patch fail.
  EXPECT_FALSE(TaintsPatch({}, {{"k", "\xff", "NoSchedule"}}).ok());
}

// What a node carries, as the log lines show it.
TEST(NodeJson, LabelsAndTaints) {
  // The labels are given as z, a and come out as a, z: the order is that of the keys, not of
  // insertion.
  EXPECT_EQ(*LabelsJson({{"z", "1"}, {"a", "2"}}), R"({"a":"2","z":"1"})");
  EXPECT_EQ(*LabelsJson({}), "null");
  EXPECT_EQ(*LabelsJson({{"q\"", "a\nb"}}), R"({"q\"":"a\nb"})");
  EXPECT_FALSE(LabelsJson({{"bad", "\xff"}}).ok());

  // The first taint has a value but no timeAdded and the second the reverse, so each optional
  // member is seen both written and left out.
  EXPECT_EQ(*NodeTaintsJson(
                {{"old", "x", "NoExecute", ""}, {"u", "", "NoSchedule", "2026-01-02T03:04:05Z"}}),
            R"([{"key":"old","value":"x","effect":"NoExecute"},)"
            R"({"key":"u","effect":"NoSchedule","timeAdded":"2026-01-02T03:04:05Z"}])");
  EXPECT_EQ(*NodeTaintsJson({}), "null");
  // 0xC3 opens a two-byte sequence, but the text ends there. The "a" before it is valid, hence
  // index 1 in the message.
  Result<std::string> bad = NodeTaintsJson({{"k", "a\xc3", "NoSchedule", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid UTF-8 byte at index 1: 0xC3");
}

// The checks fail exactly where the renderings fail, with the same text.
TEST(NodeJson, ChecksAgreeWithTheRenderings) {
  // The last map has two bad labels, the key "b\xc3" and the value of "c". Comparing messages
  // therefore also checks that both functions stop at the same one.
  const std::vector<kube::StringMap> labels = {
      {}, {{"a", "1"}}, {{"bad", "\xff"}}, {{"a", "ok"}, {"b\xc3", "x"}, {"c", "\xe2\x82"}}};
  for (const kube::StringMap& map : labels) {
    Result<std::string> rendered = LabelsJson(map);
    Status checked = CheckLabelsJson(map);
    // Has to hold before the messages are compared, since error() is then read from both results.
    ASSERT_EQ(checked.ok(), rendered.ok()) << map.size();
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), rendered.error().message());
    }
  }
  // In the last list the second taint has a bad timeAdded, at index 4 after "2026", and the third
  // a bad key. Both functions must report the same one of the two.
  const std::vector<std::vector<kube::NodeTaint>> taints = {
      {},
      {{"k", "v", "NoSchedule", ""}},
      {{"k", "a\xc3", "NoSchedule", ""}},
      {{"k", "", "NoSchedule", ""}, {"k2", "", "NoExecute", "2026\xff"}, {"\xc0", "", "", ""}},
  };
  for (const auto& list : taints) {
    Result<std::string> rendered = NodeTaintsJson(list);
    Status checked = CheckNodeTaintsJson(list);
    ASSERT_EQ(checked.ok(), rendered.ok()) << list.size();
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), rendered.error().message());
    }
  }
}

}  // namespace
}  // namespace norvane::nodes
