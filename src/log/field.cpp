/*
 * Builds ready-made log fields; the static type of each value picks the variant alternative that
 * Field holds.
 */
#include "log/field.h"

#include <utility>

namespace norvane::log {

Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Field Int64(std::string key, std::int64_t value) { return {std::move(key), value}; }
Field Bool(std::string key, bool value) { return {std::move(key), value}; }
Field Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), value}; }

Field NamedError(const Error& error) { return String("error", error.message()); }
Field NamedError(const std::optional<Error>& error) {
  // An absent error still yields a Field, so callers can pass the result on without a check.
  if (!error) return {"", Skip{}};
  return NamedError(*error);
}

}  // namespace norvane::log
