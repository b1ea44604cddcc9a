/*
 * Manages the buffer of one log line from the sampling decision to the write. A dropped line keeps
 * a null buffer, so Active() must be checked before Buffer() or Finish(). Otherwise the
 * constructor writes the head and context, the caller appends fields, and Finish closes the
 * object.
 */
#include "log/line.h"

#include "log/core.h"
#include "log/json_encoder.h"

namespace norvane::log::detail {
namespace {

constexpr std::size_t kInitialCapacity = 1024;
// A buffer grown past this by one huge line is given back afterwards.
constexpr std::size_t kMaxKeptCapacity = 64 * 1024;

struct ThreadBuffer {
  std::string text;
  bool in_use = false;
};
thread_local ThreadBuffer thread_buffer;

}  // namespace

Line::Line(Core& core, Level level, std::string_view message, const std::source_location& where,
           std::string_view context)
    : core_(core) {
  if (!core.Sample(level, message)) return;
  if (!thread_buffer.in_use) {
    thread_buffer.in_use = true;
    owns_thread_buffer_ = true;
    buffer_ = &thread_buffer.text;
    if (buffer_->capacity() < kInitialCapacity) buffer_->reserve(kInitialCapacity);
  } else {
    buffer_ = &spare_;
  }
  std::string& out = *buffer_;
  out.clear();
  AppendLineHead(out, level, std::chrono::system_clock::now(), where, message);
  out += context;
}

Line::~Line() {
  // A nested line used spare_ and must not release the buffer that the outer line is still
  // filling.
  if (!owns_thread_buffer_) return;
  // Swapping with an empty string frees the memory, whereas clear() would keep the capacity.
  if (thread_buffer.text.capacity() > kMaxKeptCapacity) std::string().swap(thread_buffer.text);
  thread_buffer.in_use = false;
}

void Line::Finish() {
  buffer_->append("}\n");
  core_.Write(*buffer_);
}

}  // namespace norvane::log::detail
