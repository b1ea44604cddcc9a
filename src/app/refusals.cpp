/*
 * Words the verdicts of the kube validation checks as messages that quote the offending key or
 * value. Because joins the two halves, and passes on nullopt when the check finds nothing wrong.
 * For "-bad", LabelKeyRefusal gives: label key "-bad": followed by the reason.
 */
#include "app/refusals.h"

#include <fmt/format.h>

#include "kube/validation.h"

namespace norvane::app {
namespace {

// "<what>: <why>" when there is a why.
std::optional<std::string> Because(std::string what, std::optional<std::string> why) {
  if (!why) return std::nullopt;
  return what + ": " + *why;
}

}  // namespace

std::optional<std::string> LabelKeyRefusal(std::string_view key) {
  return Because(fmt::format("label key \"{}\"", key), kube::CheckQualifiedName(key));
}

std::optional<std::string> LabelValueRefusal(std::string_view key, std::string_view value) {
  return Because(fmt::format("label \"{}\" value \"{}\"", key, value),
                 kube::CheckLabelValue(value));
}

std::optional<std::string> TaintKeyRefusal(std::string_view key) {
  // Answered before the name check, so the message doesn't quote an empty key.
  if (key.empty()) return "a taint needs a key";
  return Because(fmt::format("taint key \"{}\"", key), kube::CheckQualifiedName(key));
}

std::optional<std::string> TaintValueRefusal(std::string_view key, std::string_view value) {
  return Because(fmt::format("taint \"{}\" value \"{}\"", key, value),
                 kube::CheckLabelValue(value));
}

std::optional<std::string> TaintEffectRefusal(std::string_view key, std::string_view effect) {
  return Because(fmt::format("taint \"{}\"", key), kube::CheckTaintEffect(effect));
}

}  // namespace norvane::app
