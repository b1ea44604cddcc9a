#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane::auditlogs {

// Replaces a file as a whole: the content goes to a temporary file in the same folder, which
// is flushed to disk and then renamed over the target. A failure at any step leaves the
// target as it was and removes the temporary file, so readers never see a partial file.
class ReplacementFile {
 public:
  // Creates the temporary file with exactly `mode` (the umask does not apply). Fails with
  // "open <path>: <reason>" when the folder is missing or not writable, or when the path
  // names a folder.
  static Result<ReplacementFile> Create(std::string path, mode_t mode);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();  // removes the temporary file unless committed

  // Writes `content`, flushes it and renames the file over the target; once.
  Status Commit(std::string_view content);

 private:
  ReplacementFile(std::string path, std::string temp_path, int fd);
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
};

// The whole content of a file; fails with "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// The permission bits of the existing file at `path`, or `fallback` when there is none.
mode_t ExistingModeOr(const std::string& path, mode_t fallback);

}  // namespace norvane::auditlogs
