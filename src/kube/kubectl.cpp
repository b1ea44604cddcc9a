#include "kube/kubectl.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace norvane::kube {
namespace {

// Only a path that does not exist stops the call; other status failures (no permission, not
// a directory) are left for the kubectl run or the listing to report.
bool DoesNotExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status CheckDirExists(const log::Logger& log, const std::string& dir) {
  if (!DoesNotExist(dir)) return OkStatus();
  std::string message = fmt::format("dir does not exist {}", dir);
  log.Error(message, log::String("path", dir));
  return Error(std::move(message));
}

struct DirEntry {
  std::string name;
  bool is_dir;  // by the entry's own type: a link to a directory is no directory
};

// The entries of `dir`, sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<DirEntry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), is_dir});
  }
  if (ec) return Error(fmt::format("open {}: {}", dir, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status Kubectl(Env& env, std::string_view operation, const std::string& kubeconfig,
               const std::string& path, const StopSignal& stop) {
  return env.RunProgram({"kubectl", std::string(operation), "--kubeconfig", kubeconfig, "-f", path},
                        stop);
}

// The error of a call that `stop` ended, logged at info with the step it ended.
Error Stopped(const log::Logger& log, const std::string& path) {
  std::string message = "applying manifests stopped";
  log.Info(message, log::String("path", path));
  return Error(std::move(message));
}

}  // namespace

Status CheckAndApplyK8sDir(const log::Logger& log, Env& env, const ApplyOptions& options) {
  static const StopSignal kNever;
  return CheckAndApplyK8sDir(log, env, options, kNever);
}

Status CheckAndApplyK8sDir(const log::Logger& log, Env& env, const ApplyOptions& options,
                           const StopSignal& stop) {
  const std::string apply_dir = options.manifests_dir + "/apply";
  const std::string create_dir = options.manifests_dir + "/create";
  const std::string& kubeconfig = options.kubeconfig;

  if (Status s = CheckDirExists(log, apply_dir); !s.ok()) return s;
  if (Status s = CheckDirExists(log, create_dir); !s.ok()) return s;

  if (stop.Closed()) return Stopped(log, create_dir);
  if (Status s = Kubectl(env, "create", kubeconfig, create_dir, stop); !s.ok()) {
    if (stop.Closed()) return Stopped(log, create_dir);
    log.Warn(fmt::format("failed to create manifests in dir {}", create_dir), s.error());
  }

  Result<std::vector<DirEntry>> entries = ReadDir(apply_dir);
  if (!entries.ok()) {
    std::string message = fmt::format("failed to read dir {}", apply_dir);
    log.Error(message, entries.error());
    return Error(std::move(message));
  }
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir) continue;
    if (!options.skipped_name_prefix.empty() &&
        entry.name.starts_with(options.skipped_name_prefix)) {
      continue;
    }
    const std::string path = apply_dir + "/" + entry.name;
    if (stop.Closed()) return Stopped(log, path);
    if (Status s = Kubectl(env, "apply", kubeconfig, path, stop); !s.ok()) {
      if (stop.Closed()) return Stopped(log, path);
      std::string message = fmt::format("failed to apply manifest {}", path);
      log.Error(message, s.error());
      return Error(std::move(message));
    }
  }
  return OkStatus();
}

}  // namespace norvane::kube
