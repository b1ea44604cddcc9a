#include "nodes/taints.h"

#include <array>
#include <chrono>
#include <ctime>

namespace norvane::nodes {
namespace {

// The form in which the API server writes metav1.Time, e.g. "2026-12-15T04:23:48Z".
std::string FormatTimeAdded(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

}  // namespace

Result<std::string> convertTaintEffect(std::string_view effect) {
  for (const char* known : {"NoSchedule", "PreferNoSchedule", "NoExecute"}) {
    if (effect == known) return std::string(known);
  }
  return Error("unexpected taint effect: " + std::string(effect));
}

Result<std::vector<kube::NodeTaint>> PrepareTaints(const std::vector<Taint>& taints) {
  const std::string time_added = FormatTimeAdded(std::chrono::system_clock::now());
  std::vector<kube::NodeTaint> result;
  result.reserve(taints.size());
  for (const Taint& taint : taints) {
    Result<std::string> effect = convertTaintEffect(taint.Effect);
    if (!effect.ok()) return effect.error();
    result.push_back({taint.Key, taint.Value, std::move(*effect), time_added});
  }
  return result;
}

}  // namespace norvane::nodes
