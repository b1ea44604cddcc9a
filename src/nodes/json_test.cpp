#include "nodes/labels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norvane::nodes {
namespace {

TEST(PrepareLabels, Documents) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string want;
  };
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
      {"invalid UTF-8 replaced",
       {{"a", "\xff"}},
       "{\"metadata\":{\"labels\":{\"a\":\"\xEF\xBF\xBD\"}}}"},
      {"valid UTF-8 kept",
       {{"a", "caf\xC3\xA9"}},
       "{\"metadata\":{\"labels\":{\"a\":\"caf\xC3\xA9\"}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = PrepareLabels(c.labels);
    EXPECT_EQ(doc, c.want);
    EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
  }
}

TEST(PrepareLabels, RoundTripsThroughAJSONReader) {
  const std::map<std::string, std::string> labels = {
      {"example.com/role", "web"}, {"q\"uote", "back\\slash"}, {"removed", "null"}, {"e", ""}};
  const auto doc = nlohmann::json::parse(PrepareLabels(labels));
  const auto& got = doc.at("metadata").at("labels");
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

}  // namespace
}  // namespace norvane::nodes
