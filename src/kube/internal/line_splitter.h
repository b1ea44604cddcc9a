#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace norvane::kube::internal {

// Splits a byte stream that arrives in arbitrary chunks into '\n'-terminated lines. A
// trailing '\r' and empty lines are dropped. Lines wholly inside one chunk are passed on
// without copying; only a line cut by a chunk boundary is buffered.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line)
      : on_line_(std::move(on_line)) {}

  void Feed(std::string_view chunk);
  // Passes on a last line that had no line end (call only when the stream ended cleanly).
  void Finish();

 private:
  void Emit(std::string_view line);

  std::function<void(std::string_view)> on_line_;
  std::string partial_;
};

}  // namespace norvane::kube::internal
