#include "handler/own_writes.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace norvane::handler {

namespace {

// resourceVersions are etcd revisions: decimal numbers, larger for later writes. One that is
// not a number is never taken as newer, so such a server always gets the cached copy.
std::optional<std::uint64_t> Revision(const kube::Node& node) {
  const std::string_view text = node.Metadata.ResourceVersion;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

void OwnWrites::Remember(std::shared_ptr<const kube::Node> written) {
  const std::optional<std::uint64_t> revision = Revision(*written);
  if (!revision) return;
  std::lock_guard lock(mutex_);
  if (*revision <= watched_up_to_) return;
  auto [it, added] = answers_.try_emplace(written->Metadata.Name, written);
  if (!added) {
    const std::optional<std::uint64_t> kept = Revision(*it->second);
    if (kept && *kept >= *revision) return;
    it->second = std::move(written);
  }
  if (answers_.size() >= drop_at_) DropPassed();
}

std::shared_ptr<const kube::Node> OwnWrites::Freshest(std::shared_ptr<const kube::Node> cached) {
  const std::optional<std::uint64_t> revision = Revision(*cached);
  std::lock_guard lock(mutex_);
  if (revision && *revision > watched_up_to_) watched_up_to_ = *revision;
  const auto it = answers_.find(cached->Metadata.Name);
  if (it == answers_.end()) return cached;
  const std::optional<std::uint64_t> kept = Revision(*it->second);
  if (revision && kept && *kept > *revision) return it->second;
  answers_.erase(it);
  return cached;
}

void OwnWrites::DropPassed() {
  std::erase_if(answers_, [this](const auto& entry) {
    const std::optional<std::uint64_t> kept = Revision(*entry.second);
    return !kept || *kept <= watched_up_to_;
  });
  drop_at_ = std::max<std::size_t>(64, answers_.size() * 2);
}

}  // namespace norvane::handler
