#include "app/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

namespace norvane::app {
namespace {

bool IsTokenChar(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         kSymbols.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a comma-separated field value lists `token`.
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (EqualsIgnoringCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits off the next line, without its CRLF or LF; false at the end of `text`.
bool NextLine(std::string_view& text, std::string_view& line) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(lf + 1);
  return true;
}

// A CR that does not end the line: a reader that ends lines at CR would see another head.
bool HasBareCr(std::string_view line) { return line.find('\r') != std::string_view::npos; }

bool ParseRequestLine(std::string_view line, RequestHead& head, bool& http10) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  head.method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!IsToken(head.method) || target.empty()) return false;
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return c == ' ' || std::iscntrl(static_cast<unsigned char>(c)); })) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  http10 = version == "HTTP/1.0";
  head.path = target.substr(0, target.find('?'));
  return true;
}

// What the header fields seen so far say beyond RequestHead.
struct Fields {
  std::optional<std::uint64_t> length;
  int hosts = 0;
};

// A field value holds visible characters, blanks and obs-text: any other control character
// (NUL, ESC, DEL) could end the line or read differently for another reader.
bool IsFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Applies one header field to `head`; false when it is malformed.
bool ParseField(std::string_view line, RequestHead& head, Fields& fields) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) return false;
  if (EqualsIgnoringCase(name, "Content-Length")) {
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
    // Two different lengths leave the body's end to the reader's choice.
    if (fields.length && parsed != *fields.length) return false;
    fields.length = parsed;
    head.has_body = head.has_body || parsed > 0;
  } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
    head.has_body = true;
  } else if (EqualsIgnoringCase(name, "Connection")) {
    head.close = head.close || ListsToken(value, "close");
  } else if (EqualsIgnoringCase(name, "Host")) {
    ++fields.hosts;
  }
  return true;
}

}  // namespace

ParsedHead ParseRequestHead(std::string_view received, std::size_t max_bytes) {
  std::string_view rest = received.substr(0, std::min(received.size(), max_bytes));
  const auto ending = [&](HeadStatus status) {
    if (status == HeadStatus::kIncomplete && received.size() >= max_bytes) {
      status = HeadStatus::kTooLarge;
    }
    return ParsedHead{.status = status, .head = {}};
  };
  std::string_view line;
  do {
    if (!NextLine(rest, line)) return ending(HeadStatus::kIncomplete);
    if (HasBareCr(line)) return ending(HeadStatus::kMalformed);
  } while (line.empty());

  // A malformed line is refused as soon as it is complete, without waiting for the rest.
  ParsedHead parsed{.status = HeadStatus::kComplete, .head = {}};
  RequestHead& head = parsed.head;
  bool http10 = false;
  if (!ParseRequestLine(line, head, http10)) return ending(HeadStatus::kMalformed);
  Fields fields;
  for (;;) {
    if (!NextLine(rest, line)) return ending(HeadStatus::kIncomplete);
    if (HasBareCr(line)) return ending(HeadStatus::kMalformed);
    if (line.empty()) break;
    // A folded line (obs-fold) continues the previous field: refused, as RFC 9112 allows.
    if (line.front() == ' ' || line.front() == '\t' || !ParseField(line, head, fields)) {
      return ending(HeadStatus::kMalformed);
    }
  }
  // HTTP/1.1 names its host once; HTTP/1.0 may leave it out, but never names two.
  if (fields.hosts > 1 || (fields.hosts == 0 && !http10)) return ending(HeadStatus::kMalformed);
  head.close = head.close || http10;
  head.size = static_cast<std::size_t>(rest.data() - received.data());
  return parsed;
}

}  // namespace norvane::app
