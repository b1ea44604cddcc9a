/*
 * Packs a set of names into one immutable block and answers size, lookup and equality from its
 * bytes. Both map-like constructors go through FromNames, which sorts and drops repeats. The
 * binary search in contains and the byte comparison in == are right only because of that order.
 */
#include "common/node_names.h"

#include <algorithm>

#include "base/packed_texts.h"

namespace norvane {

NodeNames::NodeNames(const std::map<std::string, bool>& names) {
  std::vector<std::string_view> views;
  views.reserve(names.size());
  // The views point into `names`, which outlives the packing.
  for (const auto& [name, unused] : names) views.push_back(name);
  *this = FromNames(std::move(views));
}

NodeNames::NodeNames(std::initializer_list<std::pair<const std::string, bool>> names)
    : NodeNames(std::map<std::string, bool>(names)) {}

NodeNames NodeNames::FromNames(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  NodeNames set;
  // No block is made for an empty set, so size() and == can take null as empty.
  if (names.empty()) return set;
  std::size_t text = 0;
  for (std::string_view name : names) text += name.size();
  std::string block;
  block.reserve(sizeof(std::uint32_t) * (1 + names.size()) + text);
  PutU32(block, static_cast<std::uint32_t>(names.size()));
  AppendPackedTexts(block, names, [](std::string_view name) { return name; });
  set.block_ = std::make_shared<const std::string>(std::move(block));
  return set;
}

std::size_t NodeNames::size() const { return block_ ? ReadU32(block_->data()) : 0; }

std::string_view NodeNames::Name(std::size_t i) const {
  return PackedText(block_->data() + sizeof(std::uint32_t), size(), i);
}

bool NodeNames::contains(std::string_view name) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (Name(mid) < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < size() && Name(low) == name;
}

bool operator==(const NodeNames& a, const NodeNames& b) {
  if (a.block_ == b.block_) return true;
  if (!a.block_ || !b.block_) return false;
  // Sorted, unique names pack one way only, so equal sets have equal bytes.
  return *a.block_ == *b.block_;
}

}  // namespace norvane
