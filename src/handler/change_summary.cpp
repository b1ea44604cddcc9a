/*
 * Turns a label patch or a pair of taint lists into one line of text for a reader. Both entry
 * points sort the differences into two lists, and Joined puts these together, with Listed writing
 * each list behind its verb. An empty text is the sign for no change.
 */
#include "handler/change_summary.h"

#include <algorithm>
#include <utility>

namespace norvane::handler {

namespace {

// An Event's message stays short: the API server keeps it whole, and a person reads it.
constexpr std::size_t kLongestList = 200;

// "<verb> a, b, c", the items cut at a length with " and N more".
std::string Listed(const char* verb, const std::vector<std::string>& items) {
  std::string text = verb;
  std::size_t shown = 0;
  for (const std::string& item : items) {
    // The first item goes in whole whatever its length, so a list is never just a verb and a
    // count. The separator and the closing count are not measured, so the text can end a little
    // above the limit.
    if (shown > 0 && text.size() + item.size() > kLongestList) break;
    text += shown == 0 ? " " : ", ";
    text += item;
    ++shown;
  }
  if (shown < items.size()) text += " and " + std::to_string(items.size() - shown) + " more";
  return text;
}

// The limit applies to each part on its own, so two long parts can together reach about twice its
// length.
std::string Joined(std::vector<std::pair<const char*, std::vector<std::string>>> parts) {
  std::string text;
  for (const auto& [verb, items] : parts) {
    if (items.empty()) continue;
    if (!text.empty()) text += "; ";
    text += Listed(verb, items);
  }
  return text;
}

std::string TaintText(const Taint& taint) {
  return taint.Key + (taint.Value.empty() ? "" : "=" + taint.Value) + ":" + taint.Effect;
}

// The taints of `from` that `other` lacks.
std::vector<std::string> Missing(const std::vector<Taint>& from, const std::vector<Taint>& other) {
  std::vector<std::string> missing;
  for (const Taint& taint : from) {
    if (std::find(other.begin(), other.end(), taint) == other.end()) {
      missing.push_back(TaintText(taint));
    }
  }
  return missing;
}

}  // namespace

std::string LabelsChangeSummary(const kube::StringMap& current, const nodes::LabelMap& to_set) {
  std::vector<std::string> set;
  std::vector<std::string> removed;
  for (const auto& [key, value] : to_set) {
    // The text "null" as a value asks for a removal, not for a label of that value.
    if (value != "null") {
      set.push_back(key + "=" + value);
    } else if (current.contains(key)) {
      removed.push_back(key);
    }
  }
  return Joined({{"set", std::move(set)}, {"removed", std::move(removed)}});
}

std::string TaintsChangeSummary(const std::vector<Taint>& current, const std::vector<Taint>& next) {
  if (current == next) return "";
  std::string text =
      Joined({{"added", Missing(next, current)}, {"removed", Missing(current, next)}});
  // Unequal lists that lack nothing of each other differ in order or in how often a taint is
  // repeated.
  return text.empty() ? "reordered" : text;
}

}  // namespace norvane::handler
