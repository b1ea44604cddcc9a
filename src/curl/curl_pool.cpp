#include "curl/curl_pool.h"

#include <cstdlib>
#include <new>

namespace norvane::curl {
namespace {

void InitCurlOnce() {
  // Never cleaned up: the process leaves without running global destructors.
  static const bool kInitialised = [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) std::abort();
    return true;
  }();
  (void)kInitialised;
}

}  // namespace

CurlPool::CurlPool(std::size_t max_idle) : max_idle_(max_idle) { InitCurlOnce(); }

CurlPool::~CurlPool() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CurlPool::Lease CurlPool::Borrow() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return Lease(*this, handle);
    }
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw std::bad_alloc();
  return Lease(*this, handle);
}

void CurlPool::Return(CURL* handle) {
  // Drops the options (and with them pointers into the finished request) but keeps the
  // live connection.
  curl_easy_reset(handle);
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

}  // namespace norvane::curl
