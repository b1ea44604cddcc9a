#include "handler/own_writes.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace norvane::handler {

namespace {

// resourceVersions are etcd revisions: decimal numbers, larger for later writes. One that is
// not a number is never taken as newer, so such a server always gets its passes.
std::optional<std::uint64_t> Revision(const kube::Node& node) {
  const std::string_view text = node.Metadata.ResourceVersion;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void OwnWrites::Remember(std::shared_ptr<const kube::Node> written) {
  const std::optional<std::uint64_t> revision = Revision(*written);
  if (!revision) return;
  std::lock_guard lock(mutex_);
  if (*revision <= watched_up_to_) return;
  std::uint64_t& kept = answers_[written->Metadata.Name];
  kept = std::max(kept, *revision);
  if (answers_.size() >= drop_at_) DropPassed();
}

bool OwnWrites::IsBehind(const kube::Node& cached) {
  const std::optional<std::uint64_t> revision = Revision(cached);
  std::lock_guard lock(mutex_);
  if (revision && *revision > watched_up_to_) watched_up_to_ = *revision;
  const auto it = answers_.find(cached.Metadata.Name);
  if (it == answers_.end()) return false;
  if (revision && it->second > *revision) return true;
  answers_.erase(it);
  return false;
}

void OwnWrites::DropPassed() {
  std::erase_if(answers_, [this](const auto& entry) { return entry.second <= watched_up_to_; });
  drop_at_ = std::max<std::size_t>(64, answers_.size() * 2);
}

}  // namespace norvane::handler
