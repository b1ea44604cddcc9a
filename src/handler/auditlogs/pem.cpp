#include "handler/auditlogs/pem.h"

#include <cstddef>

namespace norvane::auditlogs {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kBoundarySuffix = "-----";

// Walks a text line by line; a line excludes its "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Done() const { return pos_ > text_.size(); }
  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  std::string_view Next() {
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimRight(std::string_view line) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

bool IsLabelChar(char c) { return c >= 0x21 && c <= 0x7e && c != '-'; }

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ]
bool IsValidLabel(std::string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (IsLabelChar(label[i])) continue;
    const bool separator = label[i] == '-' || label[i] == ' ';
    if (!separator || i == 0 || i + 1 == label.size() || !IsLabelChar(label[i - 1])) return false;
  }
  return true;
}

// The label of a boundary line such as "-----BEGIN CERTIFICATE-----", or nullopt.
std::optional<std::string_view> BoundaryLabel(std::string_view line, std::string_view prefix) {
  line = TrimRight(line);
  if (line.size() < prefix.size() + kBoundarySuffix.size() || !line.starts_with(prefix) ||
      !line.ends_with(kBoundarySuffix)) {
    return std::nullopt;
  }
  std::string_view label =
      line.substr(prefix.size(), line.size() - prefix.size() - kBoundarySuffix.size());
  if (!IsValidLabel(label)) return std::nullopt;
  return label;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Counts the body's base64 characters while checking that padding comes only at the end.
class Base64Body {
 public:
  // False when the line holds anything but base64 text and blanks.
  bool Add(std::string_view line) {
    for (char c : line) {
      if (IsBlank(c)) continue;
      if (c == '=') {
        ++padding_;
      } else if (!IsBase64Char(c) || padding_ > 0) {
        return false;
      }
      ++count_;
    }
    return true;
  }
  bool Valid() const { return count_ % 4 == 0 && padding_ <= 2; }

 private:
  std::size_t count_ = 0;
  std::size_t padding_ = 0;
};

// Skips RFC 1421 header lines ("Name: value", folded lines start with a blank) and the
// blank line that ends them. False when the headers are not closed by a blank line.
bool SkipHeaders(Lines& lines) {
  const std::size_t start = lines.Pos();
  if (lines.Done() || lines.Next().find(':') == std::string_view::npos) {
    lines.Seek(start);
    return true;
  }
  while (!lines.Done()) {
    std::string_view line = lines.Next();
    if (TrimRight(line).empty()) return true;
    if (line.find(':') == std::string_view::npos && !IsBlank(line.front())) return false;
  }
  return false;
}

// Reads the rest of a block whose BEGIN line has just been read.
std::optional<PEMBlock> ReadBlock(std::string_view text, Lines& lines, std::string_view label) {
  const std::size_t headers_start = lines.Pos();
  if (!SkipHeaders(lines)) return std::nullopt;
  const std::size_t body_start = lines.Pos();
  Base64Body body;
  while (!lines.Done()) {
    const std::size_t line_start = lines.Pos();
    std::string_view line = lines.Next();
    if (line.starts_with(kBoundarySuffix)) {
      std::optional<std::string_view> end_label = BoundaryLabel(line, kEndPrefix);
      if (!end_label || *end_label != label || !body.Valid()) return std::nullopt;
      return PEMBlock{label, text.substr(headers_start, body_start - headers_start),
                      text.substr(body_start, line_start - body_start)};
    }
    if (!body.Add(line)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PEMBlock>> ReadPEMBlocks(std::string_view text) {
  std::vector<PEMBlock> blocks;
  Lines lines(text);
  while (!lines.Done()) {
    const std::string_view line = lines.Next();
    if (TrimRight(line).empty()) continue;
    std::optional<std::string_view> label = BoundaryLabel(line, kBeginPrefix);
    if (!label) return std::nullopt;
    std::optional<PEMBlock> block = ReadBlock(text, lines, *label);
    if (!block) return std::nullopt;
    blocks.push_back(*block);
  }
  if (blocks.empty()) return std::nullopt;
  return blocks;
}

}  // namespace norvane::auditlogs
