#pragma once

#include <curl/curl.h>

#include <string>

#include "base/result.h"
#include "consul/settings.h"
#include "curl/curl_pool.h"

namespace norvane::consul {

// HTTP requests to one Consul agent over libcurl. Each request borrows an easy handle
// (with its kept-alive connection) from a pool, so no connection is used by two threads
// at once. Safe for concurrent use.
class Transport {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  explicit Transport(const ClientSettings& settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // target: an escaped path with its query, e.g. "/v1/kv/a?dc=dc1". body: sent when not
  // null. A failure to get any answer, or to get it within the request time-out, is an error
  // naming the method and the URL.
  Result<Response> Do(const char* method, const std::string& target, const std::string* body) const;

 private:
  void Configure(CURL* handle) const;

  std::string base_url_;  // scheme://host[:port][/prefix]
  std::string unix_socket_;
  bool no_proxy_ = false;
  bool tls_ = false;
  bool verify_ = true;
  long request_timeout_;  // seconds
  long connect_timeout_;  // seconds
  std::string ca_pem_;
  std::string system_ca_file_;
  std::string system_ca_dir_;
  std::string cert_pem_;
  std::string key_pem_;
  curl_slist* connect_to_ = nullptr;
  curl_slist* headers_ = nullptr;       // every request
  curl_slist* body_headers_ = nullptr;  // requests with a body

  mutable curl::CurlPool pool_{16};
};

}  // namespace norvane::consul
