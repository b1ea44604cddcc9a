#pragma once

#include <string>
#include <type_traits>

#include "base/result.h"
#include "log/logger.h"

namespace norvane::handler {

// The text of `value` for a debug line of `log`. With debug lines off the text is not built,
// only checked. Text that cannot be made is logged at info with `failure`, and comes out empty.
template <typename Value>
std::string DebugText(const ::norvane::log::Logger& log, const std::type_identity_t<Value>& value,
                      Result<std::string> (*render)(const Value&), Status (*check)(const Value&),
                      const ::norvane::log::Message& failure) {
  std::string text;
  Status valid = OkStatus();
  if (!log.Enabled(::norvane::log::Level::kDebug)) {
    valid = check(value);
  } else if (Result<std::string> rendered = render(value); rendered) {
    text = std::move(rendered).value();
  } else {
    valid = rendered.error();
  }
  if (!valid) log.Info(failure, valid.error());
  return text;
}

}  // namespace norvane::handler
