/*
 * Checks the list of store names and its order, and that ParseStorageKind accepts just those names
 * and otherwise returns the full error text.
 */
#include "manifests/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::manifests {
namespace {

TEST(AvailableRepositories, ConfigMapThenKeyValue) {
  EXPECT_THAT(AvailableRepositories(), ::testing::ElementsAre("configMap", "kv"));
}

TEST(ParseStorageKind, ExactNamesOnly) {
  struct Case {
    std::string name;
    std::optional<StorageKind> want;  // nothing: rejected
  };
  // The rejected names differ from a valid one by case or a leading space, so folding case or
  // trimming would show up here.
  const std::vector<Case> cases = {
      {"configMap", StorageKind::kConfigMap},
      {"kv", StorageKind::kKeyValue},
      {"", std::nullopt},
      {"configmap", std::nullopt},
      {"KV", std::nullopt},
      {" kv", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty name and the leading space visible in a failure message.
    SCOPED_TRACE("\"" + c.name + "\"");
    Result<StorageKind> got = ParseStorageKind(c.name);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "unexpected parameter `manifest_repository`. use one of registered storages: "
                "configMap,kv");
    }
  }
}

}  // namespace
}  // namespace norvane::manifests
