/*
 * Runs the list and watch cycle that feeds one collection into the store. Run lists through
 * ListAndReplace, then calls Watch repeatedly, each time from resource_version_, which the list
 * sets and the watch events advance. Watch reads the stream on the calling thread, passing lines
 * to HandleWatchLine, while a watchdog thread looks for silence. Its WatchEnd tells Run whether to
 * watch again, back off, list again or return. Stop may come from another thread and meets Watch
 * under watch_mutex_.
 */
#include "kube/internal/reflector.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "kube/internal/backoff.h"
#include "kube/internal/list_page.h"

namespace norvane::kube::internal {
namespace {

namespace dom = simdjson::dom;
using namespace std::chrono_literals;

// A watch that ends cleanly sooner than this without a single event counts as a failure,
// so a server that closes every watch at once is not asked again in a tight loop.
constexpr auto kMinWatchLength = 1s;

// A null counter means that nothing is counted.
void Count(metrics::Counter* counter) {
  if (counter != nullptr) counter->Inc();
}

std::string_view StringAt(dom::element element, std::string_view pointer) {
  std::string_view value;
  if (element.at_pointer(pointer).get(value) != simdjson::SUCCESS) return {};
  return value;
}

}  // namespace

Reflector::Reflector(std::shared_ptr<Client> client, std::string path, ObjectDecoder decode,
                     InformerOptions options, log::Logger log, std::shared_ptr<Env> env,
                     std::shared_ptr<ThreadSafeStore> store, std::shared_ptr<Processor> processor)
    : client_(std::move(client)),
      path_(std::move(path)),
      decode_(std::move(decode)),
      options_(options),
      log_(std::move(log)),
      env_(std::move(env)),
      store_(std::move(store)),
      processor_(std::move(processor)) {}

// Closing stop_ and the open watch under one lock leaves no gap: a Watch that starts later sees
// stop_ closed, and one that started earlier has its signal closed here.
void Reflector::Stop() {
  std::lock_guard lock(watch_mutex_);
  stop_.Close();
  if (current_watch_) current_watch_->Close();
}

void Reflector::Run() {
  Backoff backoff({options_.initial_backoff, options_.max_backoff, options_.max_unanswered_backoff,
                   options_.backoff_reset},
                  env_);
  // Stays true until a list succeeds. A failed watch leaves it false, so the next watch resumes
  // from the last version seen without a new list.
  bool need_list = true;
  while (!Stopping()) {
    // Reset each round; ListAndReplace and Watch change it when a request got no HTTP status.
    bool answered = true;
    if (need_list) {
      if (Status listed = ListAndReplace(answered); !listed) {
        if (Stopping()) return;
        log_.Error("failed to list", "resource", path_, listed.error());
        Sleep(backoff.Next(answered));
        continue;
      }
      need_list = false;
    }
    std::optional<Error> failure;
    const WatchEnd end = Watch(failure, answered);
    if (end != WatchEnd::kStopped) Count(options_.watch_restarts);
    if (end == WatchEnd::kExpired) Count(options_.relists);
    switch (end) {
      case WatchEnd::kEnded:
        break;
      case WatchEnd::kExpired:
        log_.Info("resource version too old, listing again", "resource", path_, "resource_version",
                  resource_version_);
        need_list = true;
        // The back-off also applies here, so a server that keeps answering 410 is not listed in a
        // tight loop.
        Sleep(backoff.Next(true));
        break;
      case WatchEnd::kFailed:
        log_.Error("failed to watch", "resource", path_, *failure);
        Sleep(backoff.Next(answered));
        break;
      case WatchEnd::kStopped:
        return;
    }
  }
}

Status Reflector::ListAndReplace(bool& answered) {
  // A parser of its own, freed after the list: pages are far larger than watch events.
  dom::parser parser;
  // Keys from all pages together, since the deletion below must know the whole collection and not
  // just one page.
  std::unordered_set<std::string> listed;
  std::string list_version;
  std::string next;
  do {
    std::string page_path = fmt::format("{}?limit={}", path_, options_.page_size);
    if (!next.empty()) page_path += "&continue=" + EscapeQueryValue(next);
    Result<std::string> body = client_->Get(page_path);
    if (!body.ok()) {
      // A status of 0 means that no HTTP answer came.
      answered = body.error().http_status() != 0;
      return body.error();
    }
    // Decode the whole page first, so a bad item leaves the store untouched by it.
    DecodedPage page;
    if (Status decoded = DecodeListPage(*body, parser, decode_, page, list_version, next);
        !decoded) {
      return decoded;
    }
    // Leaving here skips the deletion below, which after a partial list would remove objects that
    // are merely on pages not yet read.
    if (Stopping()) return OkStatus();
    for (auto& [key, obj] : page) {
      listed.insert(key);
      store_->Add(key, std::move(obj), *processor_);
    }
  } while (!next.empty());

  // Objects that the list no longer has were deleted while nobody watched.
  store_->DeleteAllExcept(listed, *processor_);
  // Set after the last page, so a list that fails halfway leaves the earlier version in place.
  resource_version_ = list_version;
  // Later lists don't queue the marker again.
  if (!list_delivered_) {
    list_delivered_ = true;
    processor_->ListDelivered();
  }
  return OkStatus();
}

// Opens one watch and blocks until it ends. Failures found in the stream leave `answered` as the
// caller set it; it is changed when the silence check fails or the request itself does.
Reflector::WatchEnd Reflector::Watch(std::optional<Error>& failure, bool& answered) {
  std::shared_ptr<StopSignal> abandon;
  {
    std::lock_guard lock(watch_mutex_);
    if (stop_.Closed()) return WatchEnd::kStopped;
    abandon = current_watch_ = std::make_shared<StopSignal>();
  }
  // The server ends the watch after a random time in [min, 2 x min).
  const double min_timeout = std::chrono::duration<double>(options_.min_watch_timeout).count();
  // With a minimum of 300 s and a fraction of 0.5, the timeout is 450 s.
  const auto timeout = static_cast<std::int64_t>(min_timeout * (1.0 + env_->RandomFraction()));
  const std::string watch_path =
      fmt::format("{}?allowWatchBookmarks=true&resourceVersion={}&timeoutSeconds={}&watch=true",
                  path_, EscapeQueryValue(resource_version_), timeout);

  dom::parser parser;
  bool expired = false;
  int events = 0;
  const Env::MonoTime started = env_->MonoNow();
  // Atomic because the stream callback and the watchdog both write it; the clock's raw count is
  // stored in place of a time point.
  std::atomic<Env::Duration::rep> last_heard{started.time_since_epoch().count()};
  std::atomic<bool> silent{false};
  std::optional<Error> unanswered;  // the check of a silent watch; written before `silent`
  // A hung server or a connection that died without a word shows only as silence; a resource
  // that nobody changes shows the same, and a check that the server answers tells them apart.
  std::thread watchdog([&] {
    const auto limit = options_.watch_silence_limit;
    const auto check = std::min<std::chrono::milliseconds>(limit / 4, 1s);
    // Asking starts early enough for the request to time out by the limit, but not before half of
    // it. With a limit of 60 s, a 10 s request timeout asks after 50 s, and a 40 s one after 30 s
    // rather than 20 s.
    const auto ask_after = std::max(limit - options_.request_timeout, limit / 2);
    while (!env_->WaitFor(*abandon, check)) {
      const Env::Duration::rep heard = last_heard.load();
      if (env_->MonoNow() - Env::MonoTime(Env::Duration(heard)) <= ask_after) continue;
      Result<std::string> answer = client_->Get(fmt::format("{}?limit=1", path_));
      // Any HTTP status, even an error, shows that the server is alive, and the silence is counted
      // anew.
      if (answer.ok() || answer.error().http_status() != 0) {
        // The larger time wins, so an event heard during the check isn't overwritten by an older
        // one.
        last_heard = std::max(last_heard.load(), env_->MonoNow().time_since_epoch().count());
        continue;
      }
      if (last_heard.load() != heard) continue;  // the watch spoke meanwhile
      unanswered = answer.error();
      silent = true;
      // Makes the blocked client_->Watch below return.
      abandon->Close();
    }
  });
  Status watched = client_->Watch(
      watch_path,
      [&](std::string_view line) {
        if (abandon->Closed()) return;  // the rest of an abandoned stream
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        ++events;
        last_heard = env_->MonoNow().time_since_epoch().count();
        // A bad line or an expired version ends the watch at once; lines that still arrive are
        // dropped by the check above.
        if (Status s = HandleWatchLine(line, parser, expired); !s || expired) {
          if (!s) failure = s.error();
          abandon->Close();
        }
      },
      *abandon);
  // A stream that ended by itself leaves the signal open, and the join would then wait for a
  // watchdog that has no reason to finish.
  abandon->Close();
  watchdog.join();
  {
    std::lock_guard lock(watch_mutex_);
    current_watch_.reset();
  }
  // The order of these checks matters. Stop closes the same signal as a silent, expired or failed
  // watch, so it is asked first; the client's own status comes after the causes recorded here,
  // since an abandoned request may report an error of its own.
  if (Stopping()) return WatchEnd::kStopped;
  if (silent) {
    answered = false;
    failure = Error(fmt::format(
        "no event or bookmark for {} ms and no answer to a check ({}): the watch is taken for "
        "dead",
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.watch_silence_limit).count(),
        unanswered->message()));
    return WatchEnd::kFailed;
  }
  if (expired) return WatchEnd::kExpired;
  if (failure) return WatchEnd::kFailed;
  if (!watched.ok()) {
    // The server can refuse an old version in the HTTP status as well as in an ERROR event, and
    // both lead to a new list.
    if (watched.error().http_status() == 410) return WatchEnd::kExpired;
    failure = watched.error();
    answered = watched.error().http_status() != 0;
    return WatchEnd::kFailed;
  }
  // Bookmarks count as events too, so a short watch that brought one is a normal end.
  if (events == 0 && env_->MonoNow() - started < kMinWatchLength) {
    failure = Error("very short watch: the server ended it within a second and sent nothing");
    return WatchEnd::kFailed;
  }
  return WatchEnd::kEnded;
}

// Applies one event to the store. Views such as `type` point into the parser's buffers and hold
// until its next parse, so text that must outlive the call is copied.
Status Reflector::HandleWatchLine(std::string_view line, dom::parser& parser, bool& expired) {
  dom::element event;
  if (auto error = parser.parse(line.data(), line.size()).get(event); error != simdjson::SUCCESS) {
    return Error(fmt::format("decode watch event: {}", simdjson::error_message(error)));
  }
  std::string_view type;
  dom::element object;
  if (event["type"].get(type) != simdjson::SUCCESS ||
      event["object"].get(object) != simdjson::SUCCESS) {
    return Error("decode watch event: no type or object");
  }
  // A bookmark moves the version forward without touching the store, so that a later watch can
  // resume from a recent point even when nothing changed.
  if (type == "BOOKMARK") {
    resource_version_ = StringAt(object, "/metadata/resourceVersion");
    return OkStatus();
  }
  if (type == "ERROR") {
    std::int64_t code = 0;
    // A missing or non-numeric code becomes 0 and is then reported as an ordinary error.
    if (object["code"].get(code) != simdjson::SUCCESS) code = 0;
    if (code == 410) {
      expired = true;
      return OkStatus();
    }
    std::string_view message = StringAt(object, "/message");
    return Error(message.empty() ? "watch error event" : std::string(message),
                 static_cast<int>(code));
  }
  const bool deleted = type == "DELETED";
  if (!deleted && type != "ADDED" && type != "MODIFIED") {
    return Error(fmt::format("decode watch event: unknown type \"{}\"", type));
  }
  Result<ObjectPtr> obj = decode_(object);
  if (!obj.ok()) return Error::Wrap("decode watch event", obj.error());
  std::optional<std::string> key = MetaNamespaceKeyFunc(*obj);
  if (!key) return Error("decode watch event: an object without a name");
  // Advanced once the event has decoded and has a key. After a failure the next watch therefore
  // starts before this event, not past it.
  resource_version_ = (*obj)->Metadata.ResourceVersion;
  if (deleted) {
    store_->Delete(*key, std::move(*obj), *processor_);
  } else {
    store_->Add(*key, std::move(*obj), *processor_);
  }
  return OkStatus();
}

}  // namespace norvane::kube::internal
