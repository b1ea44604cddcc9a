#include "log/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvane::log::detail {
namespace {

struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;  // 0 or the errno of the failed write
};

WriteOutcome WriteAll(int fd, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + outcome.written, data.size() - outcome.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

// Cuts the last `written` bytes off a file, so that a short write leaves no part of a line.
bool TakeBack(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0 || static_cast<std::size_t>(end) < written) return false;
  const off_t start = end - static_cast<off_t>(written);
  return ::ftruncate(fd, start) == 0 && ::lseek(fd, start, SEEK_SET) == start;
}

int OpenFile(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

Error OpenError(const std::string& name) {
  return Error("couldn't open sink \"" + name + "\": open " + name + ": " + std::strerror(errno));
}

}  // namespace

Result<std::shared_ptr<Core>> Core::Open(Level min_level, const OutputPaths& paths, Now now) {
  auto core = std::make_shared<Core>(min_level, now);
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
    int fd = OpenFile(name);
    if (fd < 0) return OpenError(name);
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
  bool failed = false;
  for (int index : outputs_) {
    Sink& sink = sinks_[index];
    if (int error = WriteLine(sink, line)) {
      failed = true;
      Report(write_errors_.Failed(sink.name, error, now_()));
    }
  }
  if (!failed && write_errors_.Lost()) Report(write_errors_.Pending(now_()));
}

int Core::WriteLine(Sink& sink, std::string_view line) {
  if (sink.partial) {
    if (int error = WriteAll(sink.fd, "\n").error) return error;
    sink.partial = false;
  }
  const WriteOutcome outcome = WriteAll(sink.fd, line);
  if (outcome.error != 0 && outcome.written > 0 && !TakeBack(sink.fd, outcome.written)) {
    sink.partial = true;
  }
  return outcome.error;
}

void Core::Report(const std::optional<WriteErrorReport>& report) {
  if (!report) return;
  // An error output that also takes the log lines (the log file) gets the report as one of
  // them, so that its readers find nothing but JSON lines; standard error gets plain text.
  const std::string text = ReportText(*report);
  const std::string line = ReportLine(*report);
  for (int index : error_outputs_) {
    const bool takes_lines = std::find(outputs_.begin(), outputs_.end(), index) != outputs_.end();
    // A report that cannot be written is not reported again.
    WriteLine(sinks_[index], takes_lines ? line : text);
  }
}

void Core::Sync() {
  std::lock_guard lock(write_mu_);
  for (const Sink& sink : sinks_) {
    if (sink.owned) ::fsync(sink.fd);
  }
}

Status Core::Reopen() {
  std::lock_guard lock(write_mu_);
  Status status = OkStatus();
  for (Sink& sink : sinks_) {
    if (!sink.owned) continue;
    const int fd = OpenFile(sink.name);
    if (fd < 0) {
      status = OpenError(sink.name);
      continue;
    }
    // The descriptor keeps its number, so nothing else has to learn of the change.
    // dup3 keeps the descriptor closed on exec, as it was opened.
    const bool replaced = ::dup3(fd, sink.fd, O_CLOEXEC) >= 0;
    if (!replaced) {
      status = Error("couldn't reopen sink \"" + sink.name + "\": dup3: " + std::strerror(errno));
    }
    ::close(fd);
    if (replaced) sink.partial = false;  // the new file has no line begun
  }
  return status;
}

}  // namespace norvane::log::detail
