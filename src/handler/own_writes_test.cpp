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

TEST(OwnWritesTest, TheNewerOfCacheAndOwnAnswerIsReconciled) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // versions of the answers kept, in order
    std::string cached;
    std::string want;  // the version Freshest gives
  };
  const std::vector<Case> cases = {
      {"nothing kept", {}, "10", "10"},
      {"answer newer than the cache", {"12"}, "10", "12"},
      {"the newest of two answers", {"12", "15"}, "10", "15"},
      {"an older answer does not replace a newer", {"15", "12"}, "10", "15"},
      {"the cache caught up", {"12"}, "12", "12"},
      {"the cache went past", {"12"}, "20", "20"},
      {"a version that is no number is never newer", {"12a"}, "10", "10"},
      {"a cached version that is no number", {"12"}, "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnWrites own;
    for (const std::string& version : c.answers) own.Remember(NodeAt("n", version));
    EXPECT_EQ(own.Freshest(NodeAt("n", c.cached))->Metadata.ResourceVersion, c.want);
  }
}

TEST(OwnWritesTest, AnAnswerIsForgottenOnceTheCacheHasCaughtUp) {
  OwnWrites own;
  own.Remember(NodeAt("n", "12"));
  EXPECT_EQ(own.Freshest(NodeAt("n", "12"))->Metadata.ResourceVersion, "12");
  // Forgotten: a later copy older than the answer (which cannot come from one watch) is taken
  // as it is.
  EXPECT_EQ(own.Freshest(NodeAt("n", "11"))->Metadata.ResourceVersion, "11");
  // An answer older than what the cache has shown is not kept.
  own.Remember(NodeAt("m", "5"));
  EXPECT_EQ(own.Freshest(NodeAt("m", "4"))->Metadata.ResourceVersion, "4");
}

// Answers of nodes that pass no more (deleted ones) go once the cache has shown a newer node.
TEST(OwnWritesTest, AnswersTheWatchHasPassedAreDropped) {
  OwnWrites own;
  for (int i = 0; i < 200; ++i)
    own.Remember(NodeAt("gone-" + std::to_string(i), std::to_string(100 + i)));
  EXPECT_EQ(own.Freshest(NodeAt("other", "1000"))->Metadata.ResourceVersion, "1000");
  own.Remember(NodeAt("late", "1001"));
  for (int i = 0; i < 62; ++i)
    own.Remember(NodeAt("more-" + std::to_string(i), std::to_string(1002 + i)));
  // Had the 200 stayed, this one would still be given; they went, and so did nothing newer.
  EXPECT_EQ(own.Freshest(NodeAt("gone-0", "1"))->Metadata.ResourceVersion, "1");
  EXPECT_EQ(own.Freshest(NodeAt("late", "1000"))->Metadata.ResourceVersion, "1001");
}

}  // namespace
}  // namespace norvane::handler
