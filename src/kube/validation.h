#pragma once

// The API server's rules for names, label keys and values and taints (apimachinery's
// validation), so that a document can be checked before the server refuses a write made
// from it. Each returns why the text is refused, or nullopt when it is accepted.

#include <optional>
#include <string>
#include <string_view>

namespace norvane::kube {

// A DNS-1123 subdomain: at most 253 characters of lower-case letters, digits, '-' and '.',
// starting and ending with a letter or digit. Node names and label key prefixes.
std::optional<std::string> CheckDNSSubdomain(std::string_view text);

// A label key or taint key: a name of at most 63 characters of letters, digits, '-', '_'
// and '.', starting and ending with a letter or digit, with an optional DNS subdomain
// prefix and '/'.
std::optional<std::string> CheckQualifiedName(std::string_view text);

// A label value or taint value: empty, or a name as in a qualified name without prefix.
std::optional<std::string> CheckLabelValue(std::string_view text);

// A node taint's effect: "NoSchedule", "PreferNoSchedule" or "NoExecute".
std::optional<std::string> CheckTaintEffect(std::string_view text);

}  // namespace norvane::kube
