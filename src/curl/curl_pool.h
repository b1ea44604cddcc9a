#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace norvane::curl {

// A pool of libcurl easy handles, shared by the HTTP clients (Kubernetes, Consul). Each handle
// keeps its own connection cache, so a request borrows a handle (and with it a kept-alive
// connection) for its whole length and no connection is ever used by two threads at once. Safe for
// concurrent use.
class CurlPool {
 public:
  // A borrowed handle, reset and returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(CurlPool& pool, CURL* handle) : pool_(&pool), handle_(handle) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), handle_(other.handle_) {
      other.handle_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (handle_ != nullptr) pool_->Return(handle_);
    }
    CURL* get() const { return handle_; }

   private:
    CurlPool* pool_;
    CURL* handle_;
  };

  // Keeps at most `max_idle` handles between requests. Initialises libcurl for the process
  // on first use (thread-safe).
  explicit CurlPool(std::size_t max_idle = 32);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // Never fails for want of handles: a new one is made when none is idle.
  Lease Borrow();

 private:
  void Return(CURL* handle);

  const std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace norvane::curl
