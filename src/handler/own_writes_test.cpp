#include "handler/own_writes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace norvane::handler {
namespace {

std::shared_ptr<const kube::Node> NodeAt(const std::string& name, const std::string& version) {
  auto node = std::make_shared<kube::Node>();
  node->Metadata.Name = name;
  node->Metadata.ResourceVersion = version;
  return node;
}

TEST(OwnWritesTest, ACopyOlderThanAnAnswerIsBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // versions of the answers kept, in order
    std::string cached;
    bool behind;
  };
  const std::vector<Case> cases = {
      {"nothing kept", {}, "10", false},
      {"answer newer than the cache", {"12"}, "10", true},
      {"an older answer does not replace a newer", {"15", "12"}, "13", true},
      {"the cache caught up", {"12"}, "12", false},
      {"the cache went past", {"12"}, "20", false},
      {"a version that is no number is never newer", {"12a"}, "10", false},
      {"a cached version that is no number", {"12"}, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnWrites own;
    for (const std::string& version : c.answers) own.Remember(NodeAt("n", version));
    EXPECT_EQ(own.IsBehind(*NodeAt("n", c.cached)), c.behind);
    EXPECT_FALSE(own.IsBehind(*NodeAt("other", "1")));
  }
}

TEST(OwnWritesTest, AnAnswerIsForgottenOnceTheCacheHasCaughtUp) {
  OwnWrites own;
  own.Remember(NodeAt("n", "12"));
  EXPECT_FALSE(own.IsBehind(*NodeAt("n", "12")));
  // Forgotten: an older copy (which one watch cannot bring after a newer) is taken as it is.
  EXPECT_FALSE(own.IsBehind(*NodeAt("n", "11")));
  // An answer older than what the cache has shown is not kept.
  own.Remember(NodeAt("m", "5"));
  EXPECT_FALSE(own.IsBehind(*NodeAt("m", "4")));
}

// Answers of nodes that pass no more (deleted ones) go once the cache has shown a newer node,
// so the memory stays bounded by the writes the watch has yet to bring.
TEST(OwnWritesTest, AnswersTheWatchHasPassedAreDropped) {
  OwnWrites own;
  for (int i = 0; i < 200; ++i) {
    own.Remember(NodeAt("gone-" + std::to_string(i), std::to_string(100 + i)));
  }
  EXPECT_FALSE(own.IsBehind(*NodeAt("other", "1000")));
  own.Remember(NodeAt("late", "1001"));
  for (int i = 0; i < 62; ++i) {
    own.Remember(NodeAt("more-" + std::to_string(i), std::to_string(1002 + i)));
  }
  // Had the 200 stayed, this copy would be behind its answer.
  EXPECT_FALSE(own.IsBehind(*NodeAt("gone-0", "1")));
  EXPECT_TRUE(own.IsBehind(*NodeAt("late", "1000")));
}

}  // namespace
}  // namespace norvane::handler
