#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifests/repository.h"

namespace norvane::manifests {
namespace {

TEST(AvailableRepositories, ConfigMapThenKeyValue) {
  EXPECT_THAT(AvailableRepositories(), ::testing::ElementsAre("configMap", "kv"));
}

}  // namespace
}  // namespace norvane::manifests
