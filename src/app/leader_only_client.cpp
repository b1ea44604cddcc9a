/*
 * Reads and watches go straight to the wrapped client, while writes pass a state check and then
 * run on a second client bound to the term's stop signal. The state turns away writes that come
 * after the close; the signal ends those already past the check.
 */
#include "app/leader_only_client.h"

#include <fmt/format.h>

#include <utility>

namespace norvane::app {

LeaderOnlyClient::LeaderOnlyClient(std::shared_ptr<kube::Client> inner, log::Logger logger)
    : inner_(std::move(inner)),
      logger_(std::move(logger)),
      writes_(inner_->CancelledBy(term_end_)) {}

void LeaderOnlyClient::Open() {
  // The exchange succeeds only from kNew, so an Open that comes after Close leaves the gate shut.
  State expected = State::kNew;
  state_.compare_exchange_strong(expected, State::kOpen);
}

void LeaderOnlyClient::Close() {
  // The state changes before the signal fires, so a write cancelled by the signal already finds
  // kClosed in Refused and gets logged.
  state_ = State::kClosed;
  term_end_.Close();
}

Result<std::string> LeaderOnlyClient::Get(std::string_view path) { return inner_->Get(path); }

Result<std::string> LeaderOnlyClient::Patch(std::string_view path, kube::PatchType type,
                                            std::string_view body) {
  return Write("PATCH", path, [&] { return writes_->Patch(path, type, body); });
}

Result<std::string> LeaderOnlyClient::Put(std::string_view path, std::string_view body) {
  return Write("PUT", path, [&] { return writes_->Put(path, body); });
}

Result<std::string> LeaderOnlyClient::Post(std::string_view path, std::string_view body) {
  return Write("POST", path, [&] { return writes_->Post(path, body); });
}

Status LeaderOnlyClient::Watch(std::string_view path,
                               const std::function<void(std::string_view)>& on_line,
                               const StopSignal& stop) {
  return inner_->Watch(path, on_line, stop);
}

Result<std::string> LeaderOnlyClient::Write(std::string_view method, std::string_view path,
                                            const std::function<Result<std::string>()>& write) {
  // Close may still run just after this check; the write then ends through term_end_, to which
  // writes_ is bound.
  if (state_ != State::kOpen) return Refused(method, path);
  Result<std::string> result = write();
  // The term ended while the write waited or was under way.
  if (!result.ok() && kube::IsCanceled(result.error())) return Refused(method, path);
  return result;
}

Error LeaderOnlyClient::Refused(std::string_view method, std::string_view path) {
  const std::string request = fmt::format("{} {}", method, path);
  // The work of an ended term may try many writes while it winds down: one line tells it all.
  if (state_ == State::kClosed && !refusal_logged_.exchange(true)) {
    logger_.Info("leadership has ended, writes of this term are withheld", "request", request);
  }
  return Error::Wrap(request, kube::errNotLeader);
}

}  // namespace norvane::app
