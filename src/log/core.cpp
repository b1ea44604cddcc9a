#include "log/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/json_encoder.h"

namespace norvane::log::detail {
namespace {

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<Core>> Core::Open(Level min_level, const OutputPaths& paths) {
  auto core = std::make_shared<Core>(min_level);
  for (const auto& [names, indexes] : {std::pair(&paths.outputs, &core->outputs_),
                                       std::pair(&paths.error_outputs, &core->error_outputs_)}) {
    for (const std::string& name : *names) {
      Result<int> index = core->SinkFor(name);
      if (!index.ok()) return index.error();
      indexes->push_back(*index);
    }
  }
  return core;
}

Result<int> Core::SinkFor(const std::string& name) {
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (sinks_[i].name == name) return static_cast<int>(i);
  }
  if (name == "stdout" || name == "stderr") {
    sinks_.push_back({name == "stdout" ? STDOUT_FILENO : STDERR_FILENO, name, false});
  } else {
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Error("couldn't open sink \"" + name + "\": open " + name + ": " +
                   std::strerror(errno));
    }
    sinks_.push_back({fd, name, true});
  }
  return static_cast<int>(sinks_.size() - 1);
}

Core::~Core() {
  for (const Sink& sink : sinks_) {
    if (sink.owned) ::close(sink.fd);
  }
}

bool Core::Sample(Level level, std::string_view message) {
  return level == Level::kFatal || sampler_.Allow(level, message, Sampler::Clock::now());
}

void Core::Write(std::string_view line) {
  std::lock_guard lock(write_mu_);
  for (int index : outputs_) {
    if (int error = WriteAll(sinks_[index].fd, line)) ReportWriteError(sinks_[index], error);
  }
}

void Core::ReportWriteError(const Sink& sink, int error) {
  std::string report;
  AppendTime(report, std::chrono::system_clock::now());
  report += " write error: write ";
  report += sink.name;
  report += ": ";
  report += std::strerror(error);
  report += '\n';
  for (int index : error_outputs_) WriteAll(sinks_[index].fd, report);
}

void Core::Sync() {
  std::lock_guard lock(write_mu_);
  for (const Sink& sink : sinks_) {
    if (sink.owned) ::fsync(sink.fd);
  }
}

}  // namespace norvane::log::detail
