/*
 * Lets tests read back what code has logged or written to a descriptor, using files in both cases.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace norvane::testing {

std::vector<nlohmann::json> ReadLogLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  // A line that is not valid JSON, an empty one included, makes parse throw.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// path_ is built from dir_, so dir_ must stay declared before it.
LogCapture::LogCapture(bool debug) : path_(dir_.Path("test.log")) {
  Result<log::Logger> made = log::InitLogger({.File = path_, .UseStdout = false, .Debug = debug});
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (made.ok()) logger_.emplace(*made);
}

std::vector<nlohmann::json> ReadLogLines(const std::string& path, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& line : ReadLogLines(path)) {
    // The default "" lets lines without a msg be compared too.
    if (line.value("msg", "") == msg) out.push_back(std::move(line));
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(const std::string& msg) const {
  return ReadLogLines(path_, msg);
}

CapturedFd::CapturedFd(int fd, std::string file) : fd_(fd), file_(std::move(file)) {
  // The duplicate keeps the original stream open while fd points at the file.
  saved_ = ::dup(fd);
  int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(target, fd);
  ::close(target);
}

std::string CapturedFd::Release() {
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(saved_);
    // Marks the stream as restored, so a later Release, such as the destructor's, only reads the
    // file again.
    saved_ = -1;
  }
  return ReadFile(file_);
}

}  // namespace norvane::testing
