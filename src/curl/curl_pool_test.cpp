#include "curl/curl_pool.h"

#include <gtest/gtest.h>

namespace norvane::curl {
namespace {

// Returned handles (and their connections) are lent again, the most recent first; beyond
// the idle limit a returned handle is cleaned up instead of kept.
TEST(CurlPoolTest, LendsReturnedHandlesAgainUpToTheIdleLimit) {
  CurlPool pool(2);
  CURL* a = nullptr;
  CURL* b = nullptr;
  CURL* c = nullptr;
  {
    CurlPool::Lease first = pool.Borrow();
    CurlPool::Lease second = pool.Borrow();
    CurlPool::Lease third = pool.Borrow();
    a = first.get();
    b = second.get();
    c = third.get();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
  }  // returned in the order third, second, first: the first finds the pool full
  CurlPool::Lease again = pool.Borrow();
  CurlPool::Lease after = pool.Borrow();
  EXPECT_EQ(again.get(), b);
  EXPECT_EQ(after.get(), c);
}

}  // namespace
}  // namespace norvane::curl
