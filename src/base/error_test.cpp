/*
 * Checks that wrapping composes messages while status and identity stay reachable through the
 * causes, and that a Result or Status reports success or failure by what it was built from.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace norvane {
namespace {

TEST(ErrorTest, WrapChainsMessagesAndKeepsCause) {
  Error cause("connection refused", 503);
  // The inner Wrap runs first, so the chain has three links and the 503 sits two causes below the
  // error being asked.
  Error wrapped = Error::Wrap("failed to init controller", Error::Wrap("list nodes", cause));
  EXPECT_EQ(wrapped.message(), "failed to init controller: list nodes: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(wrapped.http_status(), 503);
}

TEST(ErrorTest, WrapWithASuffixKeepsTheCause) {
  const Error cause = Error::Sentinel("bad value");
  Error wrapped = Error::Wrap("cannot read", cause, " (key \"a/b\")");
  EXPECT_EQ(wrapped.message(), "cannot read: bad value (key \"a/b\")");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "bad value");
  EXPECT_TRUE(wrapped.Is(cause));
}

TEST(ErrorTest, SentinelIdentitySurvivesWrappingButNotEqualText) {
  const Error not_found = Error::Sentinel("key not found");
  const Error same_text("key not found");
  EXPECT_TRUE(Error::Wrap("get", not_found).Is(not_found));
  EXPECT_FALSE(same_text.Is(not_found));
  // Each Sentinel call makes a new identity, so equal text from a second call does not match.
  EXPECT_FALSE(Error::Sentinel("key not found").Is(not_found));
  // An argument without identity matches nothing, not even an error with the same message.
  EXPECT_FALSE(not_found.Is(same_text));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  // A default-constructed Status is success; only one built from an Error fails.
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace norvane
