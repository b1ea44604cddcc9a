#pragma once

// LastDecoded: the last document text that decoded well and its decoded state, and the last
// one that did not and its error. Handlers read the desired state every few seconds, and its
// document (every node of every group) mostly comes back unchanged: decoding it again would
// give the same state or the same error, at the cost of a YAML parse of thousands of entries.
// Safe for concurrent use.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace norvane::manifests {

// A document of thousands of entries parses to a tree of megabytes: decoding one document at a
// time, whichever its kind, keeps only one such tree alive at the peak.
inline std::mutex& OneDecodeAtATime() {
  static std::mutex mutex;
  return mutex;
}

template <typename State>
class LastDecoded {
 public:
  // decode(text), or what the same text decoded to last time: the last good state, or the
  // error of the last text refused.
  template <typename DecodeFn>
  Result<State> Decode(std::string text, DecodeFn decode) {
    std::lock_guard lock(mutex_);
    if (state_ && text == text_) return *state_;
    if (refusal_ && text == refused_text_) return *refusal_;
    std::unique_lock one_at_a_time(OneDecodeAtATime());
    Result<State> state = decode(std::string_view(text));
    one_at_a_time.unlock();
    if (state.ok()) {
      text_ = std::move(text);
      state_ = *state;
    } else {
      refused_text_ = std::move(text);
      refusal_ = state.error();
    }
    return state;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::optional<State> state_;
  std::string refused_text_;
  std::optional<Error> refusal_;
};

}  // namespace norvane::manifests
