#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace norvane {
namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

Error SystemError(std::string_view step, const std::string& path, int error_number) {
  // The reason stays apart as the cause, for callers that name the file their own way.
  return Error::Wrap(fmt::format("{} {}", step, path),
                     Error(std::system_category().message(error_number)));
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` names once the links at its end are followed; the path itself when it
// is no link (or is missing: then it is created there). Links among the folders need no
// following, since the replacement stays within the final folder.
Result<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0) return SystemError("readlink", current, errno);
    if (static_cast<std::size_t>(n) == sizeof target) {
      return SystemError("readlink", current, ENAMETOOLONG);
    }
    std::string next(target, static_cast<std::size_t>(n));
    current = next.starts_with('/') ? next : FolderOf(current) + "/" + next;
  }
  return SystemError("resolve", path, ELOOP);
}

// What a file that is no regular file is, for the refusal.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

Error Refusal(const std::string& path, mode_t mode) {
  return Error::Wrap("read " + path, Error(fmt::format("is {}, not a regular file", KindOf(mode))));
}

Error TooLarge(const std::string& path, std::size_t limit) {
  return Error::Wrap("read " + path, Error(fmt::format("larger than {} bytes", limit)));
}

// The content of the open file `fd`, once it is known to be a regular file of at most
// `limit` bytes. The size is checked as it is read too: a file may grow, and /proc's files
// tell no size.
Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return Refusal(path, info.st_mode);
  if (static_cast<std::uint64_t>(info.st_size) > limit) return TooLarge(path, limit);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (content.size() + static_cast<std::size_t>(n) > limit) return TooLarge(path, limit);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode,
                                                ExistingMode existing) {
  Result<std::string> target = FollowLinks(path);
  if (!target.ok()) return target.error();
  struct stat current {};
  const bool exists = ::stat(target->c_str(), &current) == 0;
  if (exists && S_ISDIR(current.st_mode)) return SystemError("open", *target, EISDIR);

  // One name per target, so a leftover from a crash (it may hold the password) is found and
  // removed here.
  std::string temp = FolderOf(*target) + "/." + BaseOf(*target) + ".norvane-tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", *target, errno);
  ReplacementFile file(std::move(*target), std::move(temp), fd);

  if (exists) {
    struct stat fresh {};
    if (::fstat(fd, &fresh) != 0) return SystemError("stat", file.temp_path_, errno);
    // Another owner (a Fluent Bit running unprivileged) must still read the new file.
    if ((fresh.st_uid != current.st_uid || fresh.st_gid != current.st_gid) &&
        ::fchown(fd, current.st_uid, current.st_gid) != 0) {
      return SystemError("chown", file.target_, errno);
    }
    if (existing == ExistingMode::kKeep) mode = current.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) return SystemError("chmod", file.target_, errno);
  return file;
}

ReplacementFile::ReplacementFile(std::string target, std::string temp_path, int fd)
    : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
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
      return SystemError("write", temp_path_, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd_) != 0) return SystemError("sync", temp_path_, errno);
  // The data are on disk: a failing close changes nothing.
  ::close(std::exchange(fd_, -1));
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp_path_.c_str());
    return SystemError("rename", temp_path_ + " to " + target_, error_number);
  }
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    // A socket cannot be opened at all: say what it is rather than "No such device".
    struct stat info {};
    if (error_number == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return Refusal(path, info.st_mode);
    }
    return SystemError("open", path, error_number);
  }
  Result<std::string> content = ReadOpenFile(fd, path, limit);
  ::close(fd);
  return content;
}

}  // namespace norvane
