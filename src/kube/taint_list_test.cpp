/*
 * Checks that a TaintList reads like the vector it was given and that equal contents end up in one
 * shared list. Content is compared with matchers and ==, sharing by the address that List()
 * returns. A list is shared only while some TaintList holds it, so the tests keep one alive and
 * compare others with it, first alone, then amid many dropped lists, then on several threads.
 */
#include "kube/taint_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norvane::kube {
namespace {

using ::testing::ElementsAreArray;

const std::vector<NodeTaint> kTaints = {
    {"node.kubernetes.io/role", "worker", "NoSchedule", ""},
    {"node.kubernetes.io/unschedulable", "", "NoSchedule", "2024-03-01T10:00:00Z"},
};

TEST(TaintListTest, ReadsAsTheListItWasGiven) {
  const TaintList list = kTaints;
  EXPECT_THAT(list, ElementsAreArray(kTaints));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].TimeAdded, "2024-03-01T10:00:00Z");
  EXPECT_EQ(list.at(0).Key, "node.kubernetes.io/role");
  EXPECT_THROW((void)list.at(2), std::out_of_range);
  // The conversion returns a reference to the list's own vector, so nothing is copied and `list`
  // must outlive `converted`.
  const std::vector<NodeTaint>& converted = list;
  EXPECT_EQ(converted, kTaints);

  const TaintList none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, TaintList(std::vector<NodeTaint>{}));
  EXPECT_NE(none, list);
}

// Lists of equal content share one copy; any difference, order included, makes another list.
TEST(TaintListTest, SharesOnlyEqualContent) {
  const TaintList first = kTaints;
  // Built from a separate copy of the vector, so equal addresses can only come from the lookup by
  // content.
  const TaintList same = std::vector<NodeTaint>(kTaints);
  EXPECT_EQ(&first.List(), &same.List());

  struct Case {
    std::string name;
    std::vector<NodeTaint> taints;
  } cases[] = {
      {"key", {{"other", "worker", "NoSchedule", ""}, kTaints[1]}},
      {"value", {{"node.kubernetes.io/role", "", "NoSchedule", ""}, kTaints[1]}},
      {"effect", {{"node.kubernetes.io/role", "worker", "NoExecute", ""}, kTaints[1]}},
      {"time added", {{"node.kubernetes.io/role", "worker", "NoSchedule", "x"}, kTaints[1]}},
      {"order", {kTaints[1], kTaints[0]}},
      {"shorter", {kTaints[0]}},
      {"longer", {kTaints[0], kTaints[1], kTaints[1]}},
      {"text moved between fields",
       {{"node.kubernetes.io/rolew", "orker", "NoSchedule", ""}, kTaints[1]}},
  };
  // Each case changes one thing against kTaints. In "text moved between fields" the key and value
  // still join to the same text, so a comparison of joined fields would wrongly match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaintList other = c.taints;
    EXPECT_NE(&other.List(), &first.List());
    EXPECT_NE(other, first);
    EXPECT_THAT(other, ElementsAreArray(c.taints));
  }
}

// Lists no one holds any more are forgotten, and new ones still find their live twins.
TEST(TaintListTest, OutlivesManyDroppedLists) {
  // Held through all rounds, so its entry has to survive the sweeps of expired ones.
  const TaintList kept = kTaints;
  // 200 distinct lists exceed the table's starting sweep threshold of 64, so sweeps meet live
  // entries. Later rounds make the same contents after `lists` was destroyed, when entries left
  // from the round before must not count as live.
  for (int round = 0; round < 3; ++round) {
    std::vector<TaintList> lists;
    for (int i = 0; i < 200; ++i) {
      lists.push_back(std::vector<NodeTaint>{{"k" + std::to_string(i), "", "NoSchedule", ""}});
    }
    // The temporary lives until the comparison is done, so its address is still valid there.
    EXPECT_EQ(&lists[7].List(),
              &TaintList(std::vector<NodeTaint>{{"k7", "", "NoSchedule", ""}}).List());
  }
  EXPECT_EQ(&TaintList(kTaints).List(), &kept.List());
  EXPECT_THAT(kept, ElementsAreArray(kTaints));
}

// Threads decode Nodes at once (the informer, handlers reading a Node again): lists made and
// dropped on several threads are still shared by content.
TEST(TaintListConcurrencyTest, ThreadsShareEqualLists) {
  const TaintList kept = kTaints;
  std::vector<std::thread> threads;
  std::vector<int> shared(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &kept, &shared] {
      for (int i = 0; i < 500; ++i) {
        const TaintList same = std::vector<NodeTaint>(kTaints);
        const TaintList own =
            std::vector<NodeTaint>{{std::to_string(i % 50), "", "NoSchedule", ""}};
        // Counts successes, not failures, so a thread that stopped early would show too: each slot
        // must reach 500. A thread writes only its own slot.
        if (&same.List() == &kept.List() && own[0].Key == std::to_string(i % 50)) ++shared[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared, std::vector<int>(4, 500));
}

}  // namespace
}  // namespace norvane::kube
