/*
 * Checks the duration and time formatters against exact expected strings. The duration cases cover
 * each unit, dropped trailing zeros and the most negative count. The time cases switch the
 * process-wide TZ variable through a fixture that puts the old value back, so they must not run
 * beside other threads that use local time.
 */
#include "log/json_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace norvane::log::detail {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(JsonEncoderTest, DurationsInCompactForm) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1µs"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(3723500), "1h2m3.5s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDuration(out, c.in);
    EXPECT_EQ(out, c.want) << c.in.count();
  }
}

// Sets the process time zone for one test.
class ZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset makes the new TZ take effect, as localtime_r is not required to read the variable again
  // by itself.
  void SetZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Read when the fixture is constructed, before a test can call SetZone, and copied because
  // setenv may invalidate the pointer from getenv. Empty means TZ was unset.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// POSIX zone strings count westward, so IST-5:30 is written as +0530 and EST5 as -0500.
TEST_F(ZoneTest, TimeInLocalZoneWithMilliseconds) {
  struct Case {
    const char* zone;
    std::int64_t unix_ms;
    std::string want;
  };
  // Each case its own second, so no formatted second is reused across zones.
  std::vector<Case> cases = {
      {"UTC0", 1614834367089, "2021-03-04T05:06:07.089Z"},
      {"IST-5:30", 1614834368001, "2021-03-04T10:36:08.001+0530"},
      {"EST5", 1614834369999, "2021-03-04T00:06:09.999-0500"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    std::string out;
    AppendTime(out, TimePoint(milliseconds(c.unix_ms)));
    EXPECT_EQ(out, c.want) << c.zone;
  }
}

}  // namespace
}  // namespace norvane::log::detail
