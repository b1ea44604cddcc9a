/*
 * Sends HTTP requests to Consul through pooled curl handles. The constructor turns the settings
 * into a base URL, header lists and proxy and address choices, which stay fixed afterwards. Each
 * Do borrows a handle, applies Configure, adds the parts of its own request and runs it. Curl is
 * lent pointers to the lists and PEM texts held here, so a Transport must outlive its running
 * requests.
 */
#include "consul/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

namespace norvane::consul {
namespace {

struct HostPort {
  std::string host;  // IPv6 without brackets
  std::string port;  // empty when none
};

// "[::1]:8500" gives "::1" and "8500", and "consul:8500" gives "consul" and "8500". An address
// with several colons and no brackets, such as "::1", is taken as bare IPv6 without a port.
HostPort SplitHostPort(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) {
      std::string port;
      if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
      return {address.substr(1, close - 1), port};
    }
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Puts back the brackets that SplitHostPort removed, as a colon in the host can only mean IPv6.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// Like Go's proxy selection: a loopback destination never goes through a proxy.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// curl refuses a time-out beyond INT_MAX milliseconds and would then keep none at all.
long CurlSeconds(std::chrono::seconds timeout) {
  // The upper bound is 2147483 seconds. The lower bound is 1 because curl reads 0 as "no limit"
  // for a request.
  return static_cast<long>(
      std::clamp<std::chrono::seconds::rep>(timeout.count(), 1, INT_MAX / 1000));
}

// Curl may call this several times for one body, so it appends. Returning any other count would
// abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void SetBlob(CURL* handle, CURLoption option, const std::string& pem) {
  // NOCOPY leaves the PEM bytes with the caller, so pem must live until the transfer ends. The
  // blob struct itself may be local, as curl copies it.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(handle, option, &blob);
}

}  // namespace

Transport::Transport(const ClientSettings& s)
    : unix_socket_(s.unix_socket),
      tls_(s.scheme == "https"),
      verify_(s.verify),
      request_timeout_(CurlSeconds(s.request_timeout)),
      connect_timeout_(CurlSeconds(s.connect_timeout)),
      ca_pem_(s.ca_pem),
      system_ca_file_(s.system_ca_file),
      system_ca_dir_(s.system_ca_dir),
      cert_pem_(s.client_cert_pem),
      key_pem_(s.client_key_pem) {
  if (!unix_socket_.empty()) {
    // The socket decides where to connect; "localhost" only fills the host part that a URL needs.
    base_url_ = s.scheme + "://localhost" + s.path_prefix;
    no_proxy_ = true;
  } else {
    HostPort hp = SplitHostPort(s.address);
    no_proxy_ = IsLoopback(hp.host);
    if (tls_ && !s.tls_server_name.empty()) {
      // Verify the certificate for the server name while connecting to the address.
      base_url_ = s.scheme + "://" + JoinHostPort(s.tls_server_name, hp.port) + s.path_prefix;
      connect_to_ =
          curl_slist_append(nullptr, ("::" + JoinHostPort(hp.host, "") + ":" + hp.port).c_str());
    } else {
      base_url_ = s.scheme + "://" + s.address + s.path_prefix;
    }
  }
  if (!s.token.empty()) {
    headers_ = curl_slist_append(headers_, ("X-Consul-Token: " + s.token).c_str());
  }
  // An empty "Expect:" stops curl from waiting for 100-continue before large bodies.
  body_headers_ = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  body_headers_ = curl_slist_append(body_headers_, "Expect:");
  if (!s.token.empty()) {
    body_headers_ = curl_slist_append(body_headers_, ("X-Consul-Token: " + s.token).c_str());
  }
}

// curl_slist_free_all accepts null, so a list that was not needed takes no special case.
Transport::~Transport() {
  curl_slist_free_all(connect_to_);
  curl_slist_free_all(headers_);
  curl_slist_free_all(body_headers_);
}

void Transport::Configure(CURL* h) const {
  // Curl's time-outs must not rely on signals, which are unsafe in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // a key is a path: keep "." and ".."
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_);
  // A Consul that accepts a connection and stops answering must not hold the caller.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request_timeout_);
  // A pooled connection idle for more than 90 seconds is not reused; a new one is opened.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // An empty proxy string also overrides proxy variables in the environment; leaving the option
  // unset would not.
  if (no_proxy_) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!unix_socket_.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unix_socket_.c_str());
  if (connect_to_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
  if (!tls_) return;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  // 2 requires the certificate to match the URL's host, which is why the server name was put into
  // base_url_.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  if (!ca_pem_.empty()) {
    // Only the configured CA: curl would otherwise keep the system's directory beside it.
    SetBlob(h, CURLOPT_CAINFO_BLOB, ca_pem_);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    if (!system_ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, system_ca_file_.c_str());
    if (!system_ca_dir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, system_ca_dir_.c_str());
  }
  // ResolveSettings fills the certificate and key together or not at all, so one test covers both.
  if (!cert_pem_.empty()) {
    SetBlob(h, CURLOPT_SSLCERT_BLOB, cert_pem_);
    SetBlob(h, CURLOPT_SSLKEY_BLOB, key_pem_);
  }
}

// An HTTP error status such as 404 still counts as a completed transfer and is returned in
// Response for the caller to judge. Only a failure of curl itself becomes an Error.
Result<Transport::Response> Transport::Do(const char* method, const std::string& target,
                                          const std::string* body) const {
  const std::string url = base_url_ + target;
  curl::CurlPool::Lease lease = pool_.Borrow();
  CURL* h = lease.get();
  Configure(h);
  Response response;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (body != nullptr) {
    // Curl doesn't copy this data, so body must stay valid until curl_easy_perform returns. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, body != nullptr ? body_headers_ : headers_);
  // POSTFIELDS alone would send a POST; this replaces the method word, for example with PUT.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (code != CURLE_OK) {
    // The buffer starts empty, so a first byte of zero means curl left no detail and the code's
    // general text is used.
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    std::string where = unix_socket_.empty() ? url : url + " (unix socket " + unix_socket_ + ")";
    return Error(std::string(method) + " \"" + where + "\": " + detail);
  }
  return response;
}

}  // namespace norvane::consul
