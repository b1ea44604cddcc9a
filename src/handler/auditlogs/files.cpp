#include "handler/auditlogs/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace norvane::auditlogs {
namespace {

Error systemError(std::string_view op, const std::string& path, int error_number) {
  return Error(fmt::format("{} {}: {}", op, path, std::system_category().message(error_number)));
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(std::string path, mode_t mode) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return systemError("open", path, EISDIR);
  }
  std::string temp = folderOf(path) + "/." + baseOf(path) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // fills in the X's
  if (fd < 0) return systemError("open", path, errno);
  if (::fchmod(fd, mode) != 0) {
    const int error_number = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return systemError("open", path, error_number);
  }
  return ReplacementFile(std::move(path), std::move(temp), fd);
}

ReplacementFile::ReplacementFile(std::string path, std::string temp_path, int fd)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

ReplacementFile::~ReplacementFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_path_.c_str());
}

Status ReplacementFile::Commit(std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd_, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd_) != 0) return systemError("sync", path_, errno);
  // The data are on disk: a failing close changes nothing.
  ::close(std::exchange(fd_, -1));
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp_path_.c_str());
    return systemError("rename", path_, error_number);
  }
  return OkStatus();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return systemError("read", path, error_number);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

mode_t ExistingModeOr(const std::string& path, mode_t fallback) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0) return fallback;
  return existing.st_mode & 07777;
}

}  // namespace norvane::auditlogs
