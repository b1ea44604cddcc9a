#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane {

// What a replaced file's permission bits become when the file already exists.
enum class ExistingMode { kKeep, kReplace };

// Replaces a file as a whole, keeping its identity: a symbolic link at the path is followed
// and the file it names is replaced, in that file's folder; an existing file's owner and
// group stay. The content goes to a temporary file ".<name>.norvane-tmp" beside the target,
// which is flushed to disk and then renamed over it. A failure at any step leaves the target
// as it was and removes the temporary file, so readers never see a partial file; a temporary
// file that a crash left behind is removed by the next replacement of the same target.
// Errors name the failing step: "<step> <path>: <reason>".
class ReplacementFile {
 public:
  // Creates the temporary file with `mode` (the umask does not apply), or with the existing
  // file's mode under ExistingMode::kKeep. Fails when the folder is missing or not
  // writable, when the path names a folder, or when links at the path loop.
  static Result<ReplacementFile> Create(const std::string& path, mode_t mode,
                                        ExistingMode existing);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();  // removes the temporary file unless committed

  // Writes `content`, flushes it and renames the file over the target; once.
  Status Commit(std::string_view content);

 private:
  ReplacementFile(std::string target, std::string temp_path, int fd);
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
};

// The most ReadFile reads unless told otherwise: far above any file the daemon reads
// (configuration, kubeconfig and its certificates, template, documents).
inline constexpr std::size_t kReadFileLimit = 16 << 20;

// The whole content of a regular file of at most `limit` bytes. Anything else (a folder, a
// FIFO, a socket, a device) is refused before a byte is read, and a FIFO without writer
// never blocks the caller. Fails with "open <path>: <reason>" or "read <path>: <reason>",
// the reason alone being the error's cause: the system's, "is a FIFO, not a regular file"
// (folder, socket, character device, block device alike) or "larger than <limit> bytes".
Result<std::string> ReadFile(const std::string& path, std::size_t limit = kReadFileLimit);

}  // namespace norvane
