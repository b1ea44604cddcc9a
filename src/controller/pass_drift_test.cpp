/*
 * Drives PassDrift through two passes on a fake clock and compares the full contents of both gauge
 * families after each. The first pass has changes, among them one in the group with the empty
 * name. The second has none and drops a group, which shows which gauges fall to 0 and which
 * vanish.
 */
#include "controller/pass_drift.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_env/fake_env.h"

namespace norvane::controller {
namespace {

using handler::Half;
using Values = std::map<std::string, double>;  // "group/handler" -> value

// Copies a family into a map, so one comparison also catches gauges that should not exist.
Values Read(const metrics::Family<metrics::Gauge>& family) {
  Values values;
  family.ForEach([&](const std::vector<std::string>& labels, const metrics::Gauge& gauge) {
    values[labels[0] + "/" + labels[1]] = gauge.Value();
  });
  return values;
}

TEST(PassDriftTest, PublishesEachPassChangesPerGroupAndForgetsGroupsThatLeft) {
  metrics::Registry registry;
  auto& named = registry.Gauges("named", "N.", {"group", "handler"});
  auto& changed = registry.Gauges("changed", "C.", {"group", "handler"});
  auto& end = registry.AddGauge("end", "E.");
  auto env = std::make_shared<testing::FakeEnv>();
  PassDrift drift({&named, &changed, &end}, env);

  drift.StateRead(Half::kLabels, {{"gpu", 2}, {"cpu", 1}});
  drift.StateRead(Half::kTaints, {{"gpu", 2}});
  // n1 comes twice but counts once, hence the 2 for gpu/labels below.
  for (const char* node : {"n1", "n2", "n1"}) {
    drift.NodeChanged({.node = node, .group = "gpu", .half = Half::kLabels, .summary = "set a=1"});
  }
  drift.NodeChanged({.node = "stray", .group = "", .half = Half::kTaints, .summary = "removed x"});
  EXPECT_EQ(Read(changed), Values{}) << "nothing is published before the pass ends";
  drift.PassEnded();

  EXPECT_EQ(Read(named), (Values{{"gpu/labels", 2}, {"cpu/labels", 1}, {"gpu/taints", 2}}));
  EXPECT_EQ(Read(changed),
            (Values{{"gpu/labels", 2}, {"cpu/labels", 0}, {"gpu/taints", 0}, {"/taints", 1}}));
  EXPECT_EQ(end.Value(), std::chrono::duration<double>(env->WallNow().time_since_epoch()).count());

  // The next pass changes nothing, and the group "cpu" has left the document.
  drift.StateRead(Half::kLabels, {{"gpu", 3}});
  // Moves the fake clock, so the end time has to be set anew by the second pass.
  env->Advance(std::chrono::seconds(30));
  drift.PassEnded();
  // The taints half was not read again, so its gauge keeps the value of the first pass.
  EXPECT_EQ(Read(named), (Values{{"gpu/labels", 3}, {"gpu/taints", 2}}));
  // cpu/labels and /taints are gone, as neither group is named or changed any more; gpu is still
  // named in both halves and falls to 0.
  EXPECT_EQ(Read(changed), (Values{{"gpu/labels", 0}, {"gpu/taints", 0}}));
  EXPECT_EQ(end.Value(), std::chrono::duration<double>(env->WallNow().time_since_epoch()).count());
}

}  // namespace
}  // namespace norvane::controller
