#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"

namespace norvane::testing {

// The lines of a JSON log file, each decoded; empty when the file does not exist.
std::vector<nlohmann::json> ReadLogLines(const std::string& path);
// Those with message `msg`, in order.
std::vector<nlohmann::json> ReadLogLines(const std::string& path, const std::string& msg);

// A debug-level (or, with `debug` false, info-level) logger writing to a file in a fresh
// temporary folder, read back by the test.
class LogCapture {
 public:
  explicit LogCapture(bool debug = true);

  const log::Logger& Logger() const { return *logger_; }
  const std::string& Path() const { return path_; }

  std::vector<nlohmann::json> Lines() const { return ReadLogLines(path_); }
  // The lines with message `msg`, in order.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const;

 private:
  TempDir dir_;
  std::string path_;
  std::optional<log::Logger> logger_;
};

// Sends a standard stream's descriptor to a file until Release() or the end of the object.
class CapturedFd {
 public:
  CapturedFd(int fd, std::string file);
  ~CapturedFd() { Release(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Restores the stream and returns what was written to it.
  std::string Release();

 private:
  int fd_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace norvane::testing
