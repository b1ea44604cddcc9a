/*
 * Builds the text of a log line by appending to a caller's string. AppendLineHead opens the object
 * and writes its four fixed members; Encoder then adds members that each start with a comma, so
 * the head has to come first, and the closing brace is left to Line::Finish. Encoder::Value gives
 * the JSON form of a value and AppendText its bare form, both on top of the same number, duration
 * and time formatters. The one state kept between calls is a per-thread cache of the last
 * formatted second.
 */
#include "log/json_encoder.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "base/base64.h"
#include "base/cut.h"
#include "base/json_string.h"

namespace norvane::log::detail {
namespace {

template <typename T>
void AppendNumber(std::string& out, T v) {
  // 32 bytes hold the longest result, 20 characters for a 64-bit integer and 24 for a double in
  // shortest round-trip form, so the error code is not checked.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes v in decimal right-aligned ending at end; returns the new start.
char* FormatUint(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

// The fraction of v with prec digits, trailing zeros dropped, written right-aligned ending
// at end; v becomes the integer part.
char* FormatFraction(char* end, std::uint64_t& v, int prec) {
  // With v = 1100 and prec = 3 the digits come out as 0, 0, 1: the zeros are skipped, then 1 and
  // the point are written, leaving ".1" in the buffer and 1 in v. If all digits are zero, no point
  // is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

void Append2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The date, time and zone of one second, formatted once per second per thread.
struct SecondCache {
  // Marks an empty cache: milliseconds divided by 1000 cannot reach this value, so a thread's
  // first call fills it.
  std::int64_t second = INT64_MIN;
  char date_time[19];  // 2006-01-02T15:04:05
  char zone[5];        // Z or +hhmm
  std::size_t zone_len = 0;
};

void FillSecond(SecondCache& c, std::int64_t second) {
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  char* p = c.date_time;
  int year = tm.tm_year + 1900;
  Append2(p, year / 100 % 100);
  Append2(p + 2, year % 100);
  p[4] = '-';
  Append2(p + 5, tm.tm_mon + 1);
  p[7] = '-';
  Append2(p + 8, tm.tm_mday);
  p[10] = 'T';
  Append2(p + 11, tm.tm_hour);
  p[13] = ':';
  Append2(p + 14, tm.tm_min);
  p[16] = ':';
  Append2(p + 17, tm.tm_sec);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    c.zone[0] = off < 0 ? '-' : '+';
    // The sign is already written and Append2 needs parts from 0 to 99: -300 minutes become 300,
    // then 05 and 00.
    if (off < 0) off = -off;
    Append2(c.zone + 1, static_cast<int>(off / 60));
    Append2(c.zone + 3, static_cast<int>(off % 60));
    c.zone_len = 5;
  }
  c.second = second;
}

}  // namespace

void AppendCutJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Values often come from outside (configuration, servers): one must not flood the log.
  const std::string_view head = CutHead(s);
  AppendJsonEscaped(out, head);
  if (head.size() < s.size()) out += CutMarker(s.size());
  out += '"';
}

// Fills buf from its end backwards, unit before digits, since digits come out lowest first. The
// longest result, for INT64_MIN, takes 25 of the 32 bytes.
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the magnitude of INT64_MIN, 2^63, does not fit in a signed 64-bit
  // integer.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  *--w = 's';
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 micro sign
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatUint(w, u);
  } else {
    // For 3723.5 s this writes ".5" and leaves 3723 in u: 3723 % 60 gives 3 seconds, 62 % 60 gives
    // 2 minutes, and the remaining 1 is the hours, which are not split into days.
    w = FormatFraction(w, u, 9);
    w = FormatUint(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatUint(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatUint(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

void AppendTime(std::string& out, TimePoint t) {
  thread_local SecondCache cache;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Division rounds toward zero, so negative times are shifted to round down: -1 ms gives second
  // -1 and 999 ms, which keeps millis within 0 to 999.
  std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - second * 1000);
  // Only the second is compared, so a changed time zone shows once a different second is
  // formatted.
  if (cache.second != second) FillSecond(cache, second);
  char frac[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
  out.append(cache.date_time, sizeof cache.date_time);
  out.append(frac, sizeof frac);
  out.append(cache.zone, cache.zone_len);
}

void AppendCaller(std::string& out, const std::source_location& where) {
  std::string_view file = where.file_name();
  std::size_t last = file.rfind('/');
  // With last at 0, last - 1 would wrap round to npos and the second search would find the same
  // slash again.
  if (last != std::string_view::npos && last > 0) {
    std::size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += '"';
  AppendJsonEscaped(out, file);
  out += ':';
  AppendNumber(out, where.line());
  out += '"';
}

void AppendLineHead(std::string& out, Level level, TimePoint t, const std::source_location& where,
                    std::string_view message) {
  out += "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"ts\":\"";
  AppendTime(out, t);
  out += "\",\"caller\":";
  AppendCaller(out, where);
  out += ",\"msg\":";
  AppendCutJsonString(out, message);
}

void AppendText(std::string& out, std::string_view v) { out += v; }
void AppendText(std::string& out, std::int64_t v) { AppendNumber(out, v); }
void AppendText(std::string& out, std::uint64_t v) { AppendNumber(out, v); }
void AppendText(std::string& out, double v) { AppendNumber(out, v); }
void AppendText(std::string& out, float v) { AppendNumber(out, v); }
void AppendText(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendText(std::string& out, const Bytes& v) { out += v.data; }
void AppendText(std::string& out, std::chrono::nanoseconds v) { AppendDuration(out, v); }
void AppendText(std::string& out, TimePoint v) { AppendTime(out, v); }
void AppendText(std::string& out, std::nullptr_t) { out += "<nil>"; }
void AppendText(std::string& out, JsonText v) { out += v.text; }

void Encoder::Key(std::string_view key) {
  out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
}

void Encoder::Value(std::int64_t v) { AppendNumber(out_, v); }
void Encoder::Value(std::uint64_t v) { AppendNumber(out_, v); }

void Encoder::Value(double v) {
  if (std::isnan(v)) {
    out_ += "\"NaN\"";
  } else if (std::isinf(v)) {
    out_ += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    AppendNumber(out_, v);
  }
}

// Formatted as a float to keep the text short: 0.1f gives 0.1, but widened to double it would give
// 0.10000000149011612. NaN and the infinities lose nothing by widening.
void Encoder::Value(float v) {
  if (std::isfinite(v)) {
    AppendNumber(out_, v);
  } else {
    Value(static_cast<double>(v));
  }
}

void Encoder::Value(const Bytes& v) {
  out_ += '"';
  AppendBase64(out_, v.data);
  out_ += '"';
}

void Encoder::Value(std::chrono::nanoseconds v) {
  out_ += '"';
  AppendDuration(out_, v);
  out_ += '"';
}

void Encoder::Value(TimePoint v) {
  out_ += '"';
  AppendTime(out_, v);
  out_ += '"';
}

void Encoder::AddField(const Field& field) {
  // Has to come before Key, which would otherwise leave a key and colon with no value and break
  // the object.
  if (std::holds_alternative<Skip>(field.value)) return;
  Key(field.key);
  std::visit(
      [this](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Field::Json>) {
          // The text is JSON already; passed as a string_view it would be escaped and quoted as a
          // string.
          Value(JsonText{v.text});
        } else if constexpr (std::is_same_v<V, std::string>) {
          Value(std::string_view(v));
        } else if constexpr (!std::is_same_v<V, Skip>) {
          Value(v);
        }
      },
      field.value);
}

void Encoder::AddError(std::string_view message) {
  Key("error");
  Value(message);
}

}  // namespace norvane::log::detail
