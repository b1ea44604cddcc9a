#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "log/level.h"

namespace norvane::log::detail {

class Core;

// One line being encoded: takes the thread's reusable buffer (or a buffer of its own when a
// line is logged while another is being encoded on the same thread), writes the fixed keys
// and the logger's context fields, and on Finish writes the whole line to the outputs.
class Line {
 public:
  // Starts the line unless the sampler drops it (see Active()).
  Line(Core& core, Level level, std::string_view message, const std::source_location& where,
       std::string_view context);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool Active() const { return buffer_ != nullptr; }
  std::string& Buffer() { return *buffer_; }
  void Finish();

 private:
  Core& core_;
  std::string* buffer_ = nullptr;
  bool owns_thread_buffer_ = false;
  std::string spare_;
};

}  // namespace norvane::log::detail
