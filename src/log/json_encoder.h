#pragma once

// Appends JSON values to a line buffer. Everything it writes is valid JSON: control
// characters are escaped and invalid UTF-8 becomes U+FFFD.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "log/field.h"
#include "log/level.h"

namespace norvane::log::detail {

// A value already rendered as JSON by the generic conversion.
struct JsonText {
  std::string_view text;
};

// A quoted, escaped JSON string of at most kMaxQuotedSize bytes of `text`, then a marker
// with the whole length when it is longer.
void AppendCutJsonString(std::string& out, std::string_view text);
// Compact duration text as in 1h2m3.5s, 1.5s, 250ms, 10µs, 0s (unquoted).
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
// Local time as 2006-01-02T15:04:05.000Z0700 (unquoted).
void AppendTime(std::string& out, TimePoint t);
// "<last directory>/<file>:<line>" of a source location, as a JSON string.
void AppendCaller(std::string& out, const std::source_location& where);
// The start of a log line: "{", then "level", "ts", "caller" and "msg" with their values.
void AppendLineHead(std::string& out, Level level, TimePoint t, const std::source_location& where,
                    std::string_view message);

// The plain text form of a value, as used for a key given as a non-text argument: text as
// is, numbers as digits, durations and time points as in the line, null as "<nil>".
void AppendText(std::string& out, std::string_view v);
void AppendText(std::string& out, std::int64_t v);
void AppendText(std::string& out, std::uint64_t v);
void AppendText(std::string& out, double v);
void AppendText(std::string& out, float v);
void AppendText(std::string& out, bool v);
void AppendText(std::string& out, const Bytes& v);
void AppendText(std::string& out, std::chrono::nanoseconds v);
void AppendText(std::string& out, TimePoint v);
void AppendText(std::string& out, std::nullptr_t);
void AppendText(std::string& out, JsonText v);

// Writes keys and values of one JSON object into a buffer that already holds its "{" and
// at least one member (so every key is preceded by a comma).
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void Key(std::string_view key);
  void Value(std::string_view v) { AppendCutJsonString(out_, v); }
  void Value(std::int64_t v);
  void Value(std::uint64_t v);
  void Value(double v);
  void Value(float v);
  void Value(bool v) { out_ += v ? "true" : "false"; }
  void Value(const Bytes& v);
  void Value(std::chrono::nanoseconds v);
  void Value(TimePoint v);
  void Value(std::nullptr_t) { out_ += "null"; }
  void Value(JsonText v) { out_ += v.text; }

  template <typename V>
  void AddValue(std::string_view key, const V& v) {
    Key(key);
    Value(v);
  }
  // A ready-made field: key and value, or nothing for a field that writes nothing.
  void AddField(const Field& field);
  // The field "error" with the error's message.
  void AddError(std::string_view message);

  std::string& Buffer() { return out_; }

 private:
  std::string& out_;
};

}  // namespace norvane::log::detail
