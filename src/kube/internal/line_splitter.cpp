/*
 * Feed emits each line as its '\n' arrives, joining in partial_ a line cut across chunks, and
 * Finish emits what is left there.
 */
#include "kube/internal/line_splitter.h"

namespace norvane::kube::internal {

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    if (partial_.empty()) {
      Emit(chunk.substr(0, end));
    } else {
      partial_.append(chunk.substr(0, end));
      // The callback gets a view of partial_, which is cleared next, so it must copy what it
      // keeps.
      Emit(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(end + 1);
  }
}

void LineSplitter::Finish() {
  if (partial_.empty()) return;
  std::string last = std::move(partial_);
  partial_.clear();
  Emit(last);
}

void LineSplitter::Emit(std::string_view line) {
  // Done on the joined line, so a '\r' that ended one chunk is still removed when its '\n' starts
  // the next.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) on_line_(line);
}

}  // namespace norvane::kube::internal
