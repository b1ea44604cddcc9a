#pragma once

// A log field: a key and a typed value, and the makers of ready-made fields.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace norvane::log {

struct Bytes {
  std::string data;
};
struct Skip {};  // a field that writes nothing
using TimePoint = std::chrono::system_clock::time_point;

// A typed key/value pair. kString, ints, floats, bool, bytes (base64 in the line),
// duration (compact text such as 1m30s), time point (text like "ts"), skip, null, and
// kJson for any other value already rendered to JSON by the generic conversion.
struct Field {
  struct Json {
    std::string text;
  };
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, float, bool, Bytes,
                             std::chrono::nanoseconds, TimePoint, Skip, std::nullptr_t, Json>;
  std::string key;
  Value value;
};

Field String(std::string key, std::string value);
Field Int64(std::string key, std::int64_t value);
Field Bool(std::string key, bool value);
Field Duration(std::string key, std::chrono::nanoseconds value);

// Key "error" with the error's message; a field that writes nothing for an absent error.
Field NamedError(const Error& error);
Field NamedError(const std::optional<Error>& error);

}  // namespace norvane::log
