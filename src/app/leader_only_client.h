#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_signal.h"
#include "kube/client.h"
#include "log/logger.h"

namespace norvane::app {

// The client of one term of leadership when several hosts elect a leader: reads and watches
// always go through, writes only while the gate is open. The gate opens once, at the start of
// its term, and once closed at the term's end stays closed, so work of that term that is still
// winding down never writes again, even while a later term runs. A refused write is an
// kube::errNotLeader error; the first one after the close is logged once, at info. Closing
// also ends the writes under way: a wait before a retry ends, no further attempt is sent, and
// one in flight is aborted, so nothing of the term reaches the server after its end.
class LeaderOnlyClient final : public kube::Client {
 public:
  LeaderOnlyClient(std::shared_ptr<kube::Client> inner, log::Logger logger);

  // Opens the gate, unless it has been closed.
  void Open();
  // Closes the gate for good.
  void Close();

  Result<std::string> Get(std::string_view path) override;
  Result<std::string> Patch(std::string_view path, kube::PatchType type,
                            std::string_view body) override;
  Result<std::string> Put(std::string_view path, std::string_view body) override;
  Result<std::string> Post(std::string_view path, std::string_view body) override;
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override;

 private:
  enum class State { kNew, kOpen, kClosed };

  // Runs `write` when the gate is open; otherwise an error that names the request.
  Result<std::string> Write(std::string_view method, std::string_view path,
                            const std::function<Result<std::string>()>& write);

  // The refusal of a write of an ended term, logged once.
  Error Refused(std::string_view method, std::string_view path);

  const std::shared_ptr<kube::Client> inner_;
  const log::Logger logger_;
  StopSignal term_end_;
  const std::shared_ptr<kube::Client> writes_;  // inner_, bound to term_end_
  std::atomic<State> state_{State::kNew};
  std::atomic<bool> refusal_logged_{false};
};

}  // namespace norvane::app
