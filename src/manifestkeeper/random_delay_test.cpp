#include "manifestkeeper/random_delay.h"

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "fake_env/fake_env.h"
#include "gtest/gtest.h"

namespace norvane::manifestkeeper {
namespace {

// An environment whose random source hands out the given bytes in order and fails once they
// are used up.
std::unique_ptr<testing::FakeEnv> Bytes(std::vector<std::uint8_t> values) {
  auto env = std::make_unique<testing::FakeEnv>();
  auto next = std::make_shared<std::size_t>(0);
  env->random_bytes = [values, next](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      if (*next == values.size()) return false;
      b = values[(*next)++];
    }
    return true;
  };
  return env;
}

TEST(DrawDelayTest, FromGivenBytes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int want;
  };
  const std::vector<Case> cases = {
      {"zero", {0}, 0},
      {"largest in range", {59}, 59},
      {"high bits masked off", {0xC5}, 5},
      {"60 to 63 drawn again", {60, 63, 0xFF, 0x7C, 42}, 42},
      {"source fails at once", {}, 60},
      {"source fails while drawing again", {61}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrawDelay(*Bytes(c.bytes)).count(), c.want);
  }
}

TEST(DrawDelayTest, OsSourceCoversZeroTo59) {
  std::set<long> seen;
  for (int i = 0; i < 3000; ++i) {
    long d = DrawDelay(*RealEnv()).count();
    ASSERT_GE(d, 0);
    ASSERT_LE(d, 59);
    seen.insert(d);
  }
  // Missing any one of 60 equally likely values in 3000 draws has odds of about 1e-20.
  EXPECT_EQ(seen.size(), 60u);
}

}  // namespace
}  // namespace norvane::manifestkeeper
