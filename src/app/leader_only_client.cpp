#include "app/leader_only_client.h"

#include <fmt/format.h>

#include <utility>

namespace norvane::app {

LeaderOnlyClient::LeaderOnlyClient(std::shared_ptr<kube::Client> inner)
    : inner_(std::move(inner)) {}

Result<std::string> LeaderOnlyClient::Get(std::string_view path) { return inner_->Get(path); }

Result<std::string> LeaderOnlyClient::Patch(std::string_view path, kube::PatchType type,
                                            std::string_view body) {
  return Write("PATCH", path, [&] { return inner_->Patch(path, type, body); });
}

Result<std::string> LeaderOnlyClient::Put(std::string_view path, std::string_view body) {
  return Write("PUT", path, [&] { return inner_->Put(path, body); });
}

Result<std::string> LeaderOnlyClient::Post(std::string_view path, std::string_view body) {
  return Write("POST", path, [&] { return inner_->Post(path, body); });
}

Status LeaderOnlyClient::Watch(std::string_view path,
                               const std::function<void(std::string_view)>& on_line,
                               const StopSignal& stop) {
  return inner_->Watch(path, on_line, stop);
}

Result<std::string> LeaderOnlyClient::Write(
    std::string_view method, std::string_view path,
    const std::function<Result<std::string>()>& write) const {
  if (!open_)
    return Error(fmt::format("{} {}: not sent, this host is not the leader", method, path));
  return write();
}

}  // namespace norvane::app
