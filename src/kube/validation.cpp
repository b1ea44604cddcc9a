/*
 * Checks texts by hand-written scans and answers with the reason for refusal, or nullopt. A
 * qualified name is split at its slash: the part before goes through the subdomain check, the rest
 * through the name check, and the caller's words are put in front of the reason to say which part
 * failed. Empty text and length are tested before characters, so the reason given is the most
 * specific one.
 */
#include "kube/validation.h"

#include <fmt/format.h>

namespace norvane::kube {
namespace {

constexpr std::size_t kMaxNameLength = 63;
constexpr std::size_t kMaxSubdomainLength = 253;

// Plain ASCII ranges, so the result does not depend on the locale and bytes of non-ASCII text are
// refused.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9], the text of a name or a label value.
bool IsName(std::string_view text) {
  // The empty test must come first, as front() and back() need at least one character.
  if (text.empty() || !IsAlnum(text.front()) || !IsAlnum(text.back())) return false;
  for (char c : text) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

constexpr char kNameRule[] =
    "must be at most 63 characters of letters, digits, '-', '_' and '.', starting and ending "
    "with a letter or digit";

// `what` is the subject of the sentence: an empty name with "the name" gives "the name must not be
// empty".
std::optional<std::string> CheckName(std::string_view name, const char* what) {
  if (name.empty()) return fmt::format("{} must not be empty", what);
  if (name.size() > kMaxNameLength) {
    return fmt::format("{} must be at most {} characters, not {}", what, kMaxNameLength,
                       name.size());
  }
  if (!IsName(name)) return fmt::format("{} {}", what, kNameRule);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckDNSSubdomain(std::string_view text) {
  if (text.empty()) return "must not be empty";
  if (text.size() > kMaxSubdomainLength) {
    return fmt::format("must be at most {} characters, not {}", kMaxSubdomainLength, text.size());
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For "a.b" this gives "a", then "b": without a further dot the count is huge and substr stops
    // at the end. For "a." the second start equals the size, which substr allows, and the empty
    // label is refused.
    const std::string_view label = text.substr(start, dot - start);
    bool valid = !label.empty() && IsLowerAlnum(label.front()) && IsLowerAlnum(label.back());
    for (char c : label) valid = valid && (IsLowerAlnum(c) || c == '-');
    if (!valid) {
      return std::string(
          "must be lower-case letters, digits, '-' and '.', each part between dots starting and "
          "ending with a letter or digit");
    }
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::optional<std::string> CheckQualifiedName(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return CheckName(text, "the name");
  // Tested before either part, so "a/b/c" gets this reason and not one about its pieces.
  if (text.find('/', slash + 1) != std::string_view::npos) return "must hold at most one '/'";
  // "/tier" has an empty prefix, which is refused here: a slash makes the prefix mandatory.
  if (std::optional<std::string> prefix = CheckDNSSubdomain(text.substr(0, slash))) {
    return "the prefix before '/' " + *prefix;
  }
  return CheckName(text.substr(slash + 1), "the name after '/'");
}

std::optional<std::string> CheckLabelValue(std::string_view text) {
  // Unlike a name, a value may be empty; IsName would refuse it, so it is accepted first.
  if (text.empty()) return std::nullopt;
  if (text.size() > kMaxNameLength) {
    return fmt::format("must be at most {} characters, not {}", kMaxNameLength, text.size());
  }
  if (!IsName(text)) {
    return std::string(
        "must be empty or letters, digits, '-', '_' and '.', starting and ending with a letter "
        "or digit");
  }
  return std::nullopt;
}

std::optional<std::string> CheckTaintEffect(std::string_view text) {
  if (text == "NoSchedule" || text == "PreferNoSchedule" || text == "NoExecute") {
    return std::nullopt;
  }
  if (text.empty()) return "a taint needs an effect: NoSchedule, PreferNoSchedule or NoExecute";
  // The text is quoted so that a stray space, as in "NoSchedule ", can be seen in the message.
  return fmt::format(
      "unexpected taint effect \"{}\": use NoSchedule, PreferNoSchedule or NoExecute", text);
}

}  // namespace norvane::kube
