/*
 * Sends Kubernetes API requests over libcurl and turns the outcome into a body, a status or an
 * error. Construction checks the settings and prepares the base URL and header lists, which later
 * requests share and only read. A request borrows a handle from the pool, Configure loads it with
 * options and callbacks, and Perform runs it, counting attempts and waiting when the server names
 * a delay. Ordinary calls collect the body in the Transfer, while a watch streams successful
 * bodies line by line. Stop and cancel signals are polled from libcurl's progress callback.
 */
#include "kube/rest_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <new>
#include <optional>

#include "base/strings.h"
#include "curl/curl_pool.h"
#include "kube/internal/line_splitter.h"
#include "kube/internal/status_error.h"
#include "kube/internal/tls_material.h"

namespace norvane::kube {
namespace {

using curl::CurlPool;
using internal::CheckTLSMaterial;
using internal::LineSplitter;
using internal::StatusError;

constexpr int kMaxRetries = 10;  // as client-go
// Caps what a failed watch keeps of its body. Ordinary requests collect theirs without this limit.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Room for a whole Node (about 9 KB with status and managedFields) at the first piece of a
// body, so that it is not grown a dozen times.
constexpr size_t kFirstBodyCapacity = 16 * 1024;
// Dead peers are found by TCP keep-alive: after about idle + 9 probes x interval.
constexpr long kKeepAliveIdleSeconds = 30;
// With these values a silent peer is given up after about 30 + 9 x 10 = 120 seconds.
constexpr long kKeepAliveIntervalSeconds = 10;
constexpr long kConnectTimeoutSeconds = 30;

// The values index both kContentTypeHeaders and Impl::headers, so their order must match that
// table. kContentTypes is the count and has to stay last.
enum ContentType { kNoBody, kJson, kMergePatch, kStrategicMergePatch, kJsonPatch, kContentTypes };

constexpr std::array<const char*, kContentTypes> kContentTypeHeaders = {
    nullptr, "Content-Type: application/json", "Content-Type: application/merge-patch+json",
    "Content-Type: application/strategic-merge-patch+json",
    "Content-Type: application/json-patch+json"};

// Holds views and pointers, not copies: the path and body must outlive the last attempt, since a
// retry sends the same bytes again.
struct Request {
  Request(const char* method, const char* verb, std::string_view path,
          ContentType content_type = kNoBody, std::string_view body = {})
      : method(method), verb(verb), path(path), content_type(content_type), body(body) {}
  const char* method;  // as sent: "GET", "PATCH", ...
  const char* verb;    // as error texts name it: "Get", "Patch", ...
  std::string_view path;
  ContentType content_type;
  std::string_view body;
};

// The state of one request across its attempts, shared with the libcurl callbacks.
struct Transfer {
  // Owns none of the four pointers. libcurl also keeps this object's address between attempts, so
  // it must not move once Configure has run.
  explicit Transfer(CURL* handle, LineSplitter* lines = nullptr, const StopSignal* stop = nullptr,
                    const StopSignal* cancel = nullptr)
      : handle(handle), lines(lines), stop(stop), cancel(cancel) {}
  CURL* handle;
  LineSplitter* lines;       // a watch: 2xx bodies go here, line by line
  const StopSignal* stop;    // a watch: aborts the transfer once closed, which ends it well
  const StopSignal* cancel;  // aborts the request once closed, which fails it
  // 0 means that no response code is known yet. OnData relies on this to decide when to ask
  // libcurl for it.
  long status = 0;
  std::string body;
  std::string retry_after;
  char error_text[CURL_ERROR_SIZE] = {};

  void Reset() {
    status = 0;
    body.clear();
    retry_after.clear();
    // An empty text tells Perform that libcurl wrote no detail, and it then falls back to the
    // general text for the result code.
    error_text[0] = '\0';
  }
  bool Stopped() const { return stop != nullptr && stop->Closed(); }
  bool Canceled() const { return cancel != nullptr && cancel->Closed(); }
};

ContentType PatchContentType(PatchType type) {
  // Indexed by the numeric value of PatchType, so the entries must stay in that enum's order.
  constexpr std::array<ContentType, 3> kPatchContentTypes = {kMergePatch, kStrategicMergePatch,
                                                             kJsonPatch};
  return kPatchContentTypes[static_cast<std::size_t>(type)];
}

bool IsSuccess(long status) { return status >= 200 && status < 300; }

// client-go retries a 429 or 5xx that names a whole number of seconds in Retry-After.
std::optional<std::chrono::seconds> RetryDelay(long status, std::string_view retry_after) {
  // A 409 or 404 gets no delay even when it carries the header.
  if (status != 429 && status < 500) return std::nullopt;
  long seconds = 0;
  const auto [end, ec] =
      std::from_chars(retry_after.data(), retry_after.data() + retry_after.size(), seconds);
  // The whole text must be one number: "7" gives 7 seconds, while an empty text, "1.5", "-1", a
  // date or a number too big for long gives no delay, and so no retry.
  if (ec != std::errc() || end != retry_after.data() + retry_after.size() || seconds < 0) {
    return std::nullopt;
  }
  // Bounded so the wait cannot overflow the clock's nanoseconds; a server never asks this long.
  constexpr long kLongestRetryAfter = 24 * 60 * 60;
  // For example 100000 is cut to 86400.
  return std::chrono::seconds(std::min(seconds, kLongestRetryAfter));
}

// libcurl calls this once per header line, and the line is not null-terminated. The size is
// compared before strncasecmp so that the comparison stays inside the buffer. Returning anything
// but the full byte count would make libcurl fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (line.starts_with("HTTP/")) {
    transfer.retry_after.clear();  // a new response begins (e.g. after 100 Continue)
  } else if (line.size() > kRetryAfter.size() &&
             strncasecmp(line.data(), kRetryAfter.data(), kRetryAfter.size()) == 0) {
    // The line still ends in CRLF here; left in place, it would make RetryDelay refuse the number.
    transfer.retry_after = StripAsciiWhitespace(line.substr(kRetryAfter.size()));
  }
  return size * count;
}

// Without a splitter the body is collected whole. With one, a successful body is streamed and
// another is kept, up to the cap, as material for the error.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer.lines == nullptr) {
    if (transfer.body.empty()) transfer.body.reserve(std::max(n, kFirstBodyCapacity));
    transfer.body.append(data, n);
    return n;
  }
  // Perform sets the status only after the transfer has ended, but a watch must know during the
  // body whether these bytes are events or an error text.
  if (transfer.status == 0)
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (IsSuccess(transfer.status)) {
    transfer.lines->Feed(std::string_view(data, n));
  } else if (transfer.body.size() < kMaxErrorBody) {
    transfer.body.append(data, std::min(n, kMaxErrorBody - transfer.body.size()));
  }
  // Bytes beyond the cap are dropped yet reported as taken, because a short count would turn the
  // HTTP error into a write error.
  return n;
}

// Called at least once a second, also while no data flows.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, which makes curl_easy_perform fail. Perform therefore
  // checks the signals before it looks at that result.
  const auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.Canceled()) {
    // The connection is reset instead of closed in order: what the kernel still holds of the
    // request is dropped, not delivered once the network lets it through.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
      // Lingering for zero seconds makes the later close send a reset and discard unsent data.
      const linger reset{.l_onoff = 1, .l_linger = 0};
      setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return 1;
  }
  return transfer.Stopped() ? 1 : 0;
}

// On failure curl_slist_append leaves the old list untouched and returns null. Throwing before the
// caller assigns keeps the old head where the destructor can free it.
curl_slist* Append(curl_slist* list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list, line.c_str());
  if (appended == nullptr) throw std::bad_alloc();
  return appended;
}

struct ServerUrl {
  std::string scheme, host, port, explicit_port, path;
};

Result<ServerUrl> ParseServerUrl(const RestConfig& config) {
  std::string server = config.Server;
  if (server.find("://") == std::string::npos) {
    // A bare host:port speaks TLS when the config has anything for TLS, as in client-go.
    const bool tls = !config.CAData.empty() || !config.CertData.empty() || config.Insecure;
    server.insert(0, tls ? "https://" : "http://");
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) throw std::bad_alloc();
  // The URL itself stays out of error texts: it may carry user:password.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, server.c_str(), 0);
      rc != CURLUE_OK) {
    return Error(fmt::format("invalid server URL: {}", curl_url_strerror(rc)));
  }
  // Copies one part out of the parsed URL; a part that is absent comes back empty. libcurl
  // allocates the text, so curl_free releases it, which also accepts the null left by a failed
  // call.
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url.get(), which, &text, flags) == CURLUE_OK) value = text;
    curl_free(text);
    return value;
  };
  ServerUrl parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_PORT, 0),
                  part(CURLUPART_PATH, 0)};
  // libcurl parses other schemes it knows, such as ftp, without complaint, so they are refused
  // here.
  if (parts.scheme != "https" && parts.scheme != "http") {
    return Error(fmt::format("unsupported scheme \"{}\" in server URL", parts.scheme));
  }
  while (!parts.path.empty() && parts.path.back() == '/') parts.path.pop_back();
  // Request paths begin with a slash, so the base path has lost its own trailing ones: "/" became
  // "" and "/k8s/" became "/k8s".
  return parts;
}

}  // namespace

// Built in two steps, because Init can fail and a constructor cannot return a Status. No request
// may run before Init has succeeded.
struct RestClient::Impl {
  RestConfig config;
  std::shared_ptr<Env> env;
  std::string base_url;
  curl_slist* connect_to = nullptr;
  // One list per ContentType, built once and lent to the handles, which do not copy it. The lists
  // must therefore live until the last transfer is over.
  std::array<curl_slist*, kContentTypes> headers{};
  CurlPool pool;
  RequestMetrics metrics;

  Impl(RestConfig c, std::shared_ptr<Env> e, ClientMetrics m)
      : config(std::move(c)), env(std::move(e)), metrics(m) {}
  ~Impl() {
    curl_slist_free_all(connect_to);
    for (curl_slist* list : headers) curl_slist_free_all(list);
  }

  Status Init() {
    if (Status s = CheckTLSMaterial(config); !s.ok()) return s;
    auto url = ParseServerUrl(config);
    if (!url.ok()) return url.error();
    std::string host_header;
    if (url->scheme == "https" && !config.TLSServerName.empty() &&
        config.TLSServerName != url->host) {
      // The URL names the TLS server name, so SNI and certificate checks use it, while
      // the connection goes to the configured host and the Host header stays as it was.
      base_url = fmt::format("https://{}:{}{}", config.TLSServerName, url->port, url->path);
      connect_to = Append(nullptr, fmt::format("{}:{}:{}:{}", config.TLSServerName, url->port,
                                               url->host, url->port));
      host_header = "Host: " + url->host;
      if (!url->explicit_port.empty()) host_header += ":" + url->explicit_port;
    } else {
      base_url = fmt::format("{}://{}:{}{}", url->scheme, url->host, url->port, url->path);
    }
    for (int type = 0; type < kContentTypes; ++type) {
      // A reference, so the array holds the current head after each append and ~Impl frees it even
      // if a later append throws.
      curl_slist*& list = headers[type];
      list = Append(list, "Accept: application/json");
      list = Append(list, "User-Agent: norvane");
      // A header name with nothing after the colon tells libcurl to leave that header out.
      list = Append(list, "Expect:");  // no 100-continue round trip before a body
      if (!config.BearerToken.empty()) {
        list = Append(list, "Authorization: Bearer " + config.BearerToken);
      }
      if (!host_header.empty()) list = Append(list, host_header);
      // kNoBody has a null entry, so GET and DELETE carry no Content-Type.
      if (kContentTypeHeaders[type] != nullptr) list = Append(list, kContentTypeHeaders[type]);
    }
    return OkStatus();
  }

  // Runs once per request, before Perform; the options then hold for each retry. Options that a
  // request does not need are left unset rather than cleared, so the borrowed handle must arrive
  // without those of an earlier request.
  void Configure(const Request& request, Transfer& transfer) const {
    CURL* h = transfer.handle;
    const std::string url = base_url + std::string(request.path);
    // libcurl copies string options, so the local URL may go away when this method returns.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // paths go as built, never re-resolved
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A compressing server holds back stream data until its compressor fills, which would
    // delay watch events; whole responses may come compressed.
    if (transfer.lines == nullptr) {
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
      // The limit covers a whole transfer, which would cut off a healthy watch. It applies per
      // attempt: a retry starts with the full time again, and waits between attempts do not count.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config.Timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers[request.content_type]);
    if (connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);

    if (std::string_view(request.method) == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.content_type != kNoBody) {
        // The explicit size lets the body be a view without a terminator and hold null bytes.
        // libcurl does not copy the data behind POSTFIELDS.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
      // Replaces only the method word. Setting POSTFIELDS has already made this a request with a
      // body; a DELETE without one goes out like a GET under another name.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
    }

    if (config.Insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config.CAData.empty()) {
      // Only the given CA: no system bundle and no system directory.
      curl_blob ca{const_cast<char*>(config.CAData.data()), config.CAData.size(), CURL_BLOB_NOCOPY};
      // libcurl copies the small blob struct but, with NOCOPY, not the bytes. Those belong to
      // `config`, which lives as long as the client.
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!config.CertData.empty()) {
      curl_blob cert{const_cast<char*>(config.CertData.data()), config.CertData.size(),
                     CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(config.KeyData.data()), config.KeyData.size(),
                    CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
    if (!config.Username.empty() || !config.Password.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, config.Username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, config.Password.c_str());
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (transfer.stop != nullptr || transfer.cancel != nullptr) {
      // libcurl leaves the progress callback uncalled by default, so a request with a signal must
      // switch it on.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
  }

  // Wraps errCanceled instead of only naming it, so that callers can tell a cancel from another
  // failure.
  Error CanceledError(const Request& request) const {
    return Error::Wrap(fmt::format("{} \"{}{}\"", request.verb, base_url, request.path),
                       errCanceled);
  }

  // Runs the request, waiting and sending again while the server asks for it. A canceled
  // request sends no further attempt and stops waiting at once.
  Status Perform(const Request& request, Transfer& transfer) const {
    // Attempts count from 0 and the last retry is number 10, so at most 11 requests leave.
    for (int attempt = 0;; ++attempt) {
      if (transfer.Canceled()) return CanceledError(request);
      // Without this a watch answered 429 and then 200 would keep the old 429, and OnData would
      // store its events as an error body.
      transfer.Reset();
      const Env::MonoTime started = env->MonoNow();
      const CURLcode rc = curl_easy_perform(transfer.handle);
      // Looked at before `rc`, since an abort from OnProgress arrives as a libcurl error. A
      // stopped watch is a success and is not counted.
      if (transfer.Stopped()) return OkStatus();
      if (transfer.Canceled()) {
        // Counted as an attempt without a response, even if an answer came in just before the
        // signal was seen.
        metrics.Record(request.method, 0, std::nullopt);
        return CanceledError(request);
      }
      if (rc == CURLE_OK) {
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
      }
      // A watch's length is not a latency.
      const bool watch = transfer.lines != nullptr;
      // A watch that breaks off after a 200 has a failed `rc` and so counts as "<error>", not as
      // 200.
      metrics.Record(watch ? "WATCH" : request.method, rc == CURLE_OK ? transfer.status : 0,
                     watch ? std::nullopt
                           : std::optional<double>(
                                 std::chrono::duration<double>(env->MonoNow() - started).count()));
      // Transport errors are not retried here; only a response can name a delay.
      if (rc != CURLE_OK) {
        return Error(fmt::format(
            "{} \"{}{}\": {}", request.verb, base_url, request.path,
            transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(rc)));
      }
      if (IsSuccess(transfer.status)) {
        // Delivers a last line that came without a newline.
        if (transfer.lines != nullptr) transfer.lines->Finish();
        return OkStatus();
      }
      const auto delay = RetryDelay(transfer.status, transfer.retry_after);
      if (!delay || attempt >= kMaxRetries) return StatusError(transfer.status, transfer.body);
      // WaitFor returns true when the signal closed during the wait. A watch then ends well, a
      // bound request fails, and a request with no signal sleeps the whole delay.
      if (transfer.stop != nullptr) {
        if (env->WaitFor(*transfer.stop, *delay)) return OkStatus();
      } else if (transfer.cancel != nullptr) {
        if (env->WaitFor(*transfer.cancel, *delay)) return CanceledError(request);
      } else {
        env->SleepFor(*delay);
      }
    }
  }

  // The lease is declared first, so the handle goes back to the pool after the Transfer it points
  // to is gone.
  Result<std::string> Send(const Request& request, const StopSignal* cancel = nullptr) {
    CurlPool::Lease lease = pool.Borrow();
    Transfer transfer(lease.get(), nullptr, nullptr, cancel);
    Configure(request, transfer);
    if (Status s = Perform(request, transfer); !s.ok()) return s.error();
    return std::move(transfer.body);
  }
};

// The same client, each request bound to a cancel signal.
class RestClient::Cancelable final : public Client {
 public:
  // Keeps the client alive but holds the signal by reference, so the signal must outlive this
  // object.
  Cancelable(std::shared_ptr<RestClient> client, const StopSignal& cancel)
      : client_(std::move(client)), cancel_(cancel) {}

  Result<std::string> Get(std::string_view path) override {
    return client_->impl_->Send({"GET", "Get", path}, &cancel_);
  }
  Result<std::string> Patch(std::string_view path, PatchType type, std::string_view body) override {
    return client_->impl_->Send({"PATCH", "Patch", path, PatchContentType(type), body}, &cancel_);
  }
  Result<std::string> Put(std::string_view path, std::string_view body) override {
    return client_->impl_->Send({"PUT", "Put", path, kJson, body}, &cancel_);
  }
  Result<std::string> Post(std::string_view path, std::string_view body) override {
    return client_->impl_->Send({"POST", "Post", path, kJson, body}, &cancel_);
  }
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    // A watch ends through its own `stop`; `cancel_` plays no part in it.
    return client_->Watch(path, on_line, stop);
  }

 private:
  const std::shared_ptr<RestClient> client_;
  const StopSignal& cancel_;
};

RestClient::RestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
RestClient::~RestClient() = default;

Result<std::shared_ptr<RestClient>> RestClient::New(RestConfig config, std::shared_ptr<Env> env,
                                                    ClientMetrics metrics) {
  auto impl = std::make_unique<Impl>(std::move(config), std::move(env), metrics);
  if (Status s = impl->Init(); !s.ok()) return s.error();
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<RestClient>(new RestClient(std::move(impl)));
}

Result<std::string> RestClient::Get(std::string_view path) {
  return impl_->Send({"GET", "Get", path});
}

Result<std::string> RestClient::Patch(std::string_view path, PatchType type,
                                      std::string_view body) {
  return impl_->Send({"PATCH", "Patch", path, PatchContentType(type), body});
}

Result<std::string> RestClient::Put(std::string_view path, std::string_view body) {
  return impl_->Send({"PUT", "Put", path, kJson, body});
}

Result<std::string> RestClient::Post(std::string_view path, std::string_view body) {
  return impl_->Send({"POST", "Post", path, kJson, body});
}

Status RestClient::Delete(std::string_view path) {
  // The response body is dropped; only success or the error matters.
  auto result = impl_->Send({"DELETE", "Delete", path});
  if (!result.ok()) return result.error();
  return OkStatus();
}

std::shared_ptr<Client> RestClient::CancelledBy(const StopSignal& cancel) {
  // shared_from_this needs an object already owned by a shared_ptr, which New guarantees. It
  // yields a pointer to the base class, hence the cast.
  return std::make_shared<Cancelable>(std::static_pointer_cast<RestClient>(shared_from_this()),
                                      cancel);
}

Status RestClient::Watch(std::string_view path,
                         const std::function<void(std::string_view)>& on_line,
                         const StopSignal& stop) {
  // Perform looks at `stop` only after an attempt, so a signal closed beforehand has to be caught
  // here.
  if (stop.Closed()) return OkStatus();
  // Sent as a plain GET: the path must itself carry the watch query. Perform recognises a watch by
  // its splitter and counts it as WATCH.
  const Request request("GET", "Get", path);
  CurlPool::Lease lease = impl_->pool.Borrow();
  LineSplitter lines(on_line);
  Transfer transfer(lease.get(), &lines, &stop);
  impl_->Configure(request, transfer);
  return impl_->Perform(request, transfer);
}

}  // namespace norvane::kube
