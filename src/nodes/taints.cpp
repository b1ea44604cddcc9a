/*
 * Merges a node's current taints with the desired ones and, as a separate step, turns a taint list
 * into the form the API server takes. The merge passes effects through unchecked, so an unknown
 * effect shows up only when the list is converted. The functions keep no state between calls, and
 * the caller supplies the time, so equal arguments give equal lists.
 */
#include "nodes/taints.h"

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <unordered_map>

namespace norvane::nodes {
namespace {

// The form in which the API server writes metav1.Time, e.g. "2026-12-15T04:23:48Z".
std::string FormatTimeAdded(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  // The result must be UTC because the format below ends in a literal Z. gmtime_r fills this local
  // struct, where gmtime would use a buffer shared between threads.
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

// The identity of a taint: its value is not part of it.
struct keyEffect {
  std::string Key;
  std::string Effect;
  bool operator==(const keyEffect&) const = default;
};

// Hashes the same two fields that the equality compares, as the map needs. The factor 31 keeps a
// swapped key and effect from summing to the same hash.
struct KeyEffectHash {
  std::size_t operator()(const keyEffect& ke) const {
    std::hash<std::string> hash;
    return hash(ke.Key) * 31 + hash(ke.Effect);
  }
};

}  // namespace

std::vector<Taint> calculateTaintsDiff(const std::vector<Taint>& current,
                                       const std::vector<Taint>& desired,
                                       const ServiceTaintKeys& serviceTaintKeys) {
  std::vector<Taint> result;
  result.reserve(current.size() + desired.size());
  std::unordered_map<keyEffect, std::size_t, KeyEffectHash> position;
  auto put = [&](const Taint& taint) {
    // The map holds indexes into the result, which stay valid as it grows. With k=1, m, k=3 of
    // equal effects, k takes index 0 and m index 1; the second k finds index 0 and sets its value
    // to 3.
    auto [at, added] = position.try_emplace(keyEffect{taint.Key, taint.Effect}, result.size());
    if (added) {
      result.push_back(taint);
    } else {
      result[at->second].Value = taint.Value;
    }
  };
  for (const Taint& taint : current) {
    if (serviceTaintKeys.contains(taint.Key)) put(taint);
  }
  for (const Taint& taint : desired) {
    if (!serviceTaintKeys.contains(taint.Key)) put(taint);
  }
  return result;
}

Result<std::string> convertTaintEffect(std::string_view effect) {
  for (const char* known : {"NoSchedule", "PreferNoSchedule", "NoExecute"}) {
    if (effect == known) return std::string(known);
  }
  return Error("unexpected taint effect: " + std::string(effect));
}

Result<std::vector<kube::NodeTaint>> PrepareTaints(const std::vector<Taint>& taints,
                                                   std::chrono::system_clock::time_point now) {
  const std::string time_added = FormatTimeAdded(now);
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
