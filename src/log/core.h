#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/level.h"
#include "log/outputs.h"
#include "log/sampler.h"
#include "log/write_errors.h"

namespace norvane::log::detail {

// What every Logger made from one InitLogger shares: level, sampler and open outputs.
class Core {
 public:
  using Clock = WriteErrorReports::Clock;
  // Paces the reports of failed writes; tests replace it.
  using Now = Clock::time_point (*)();

  // A core without outputs: lines are dropped, Fatal still ends the process.
  explicit Core(Level min_level, Now now = Clock::now) : min_level_(min_level), now_(now) {}
  // Opens every output; fails with the reason when one cannot be opened.
  static Result<std::shared_ptr<Core>> Open(Level min_level, const OutputPaths& paths,
                                            Now now = Clock::now);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Whether a line of this level is worth encoding at all.
  bool Enabled(Level level) const {
    return level == Level::kFatal || (level >= min_level_ && !outputs_.empty());
  }
  // Whether the sampler lets this line through (fatal lines always pass).
  bool Sample(Level level, std::string_view message);
  // Writes one line to every output under one lock. An output gets the line whole or not at
  // all, as far as its readers can tell; failures are reported on the error outputs at most
  // once a second and otherwise ignored.
  void Write(std::string_view line);
  // Flushes the files to disk.
  void Sync();
  // Opens every file output again by its name, in place of the open file, so that lines go
  // to a file that has taken the name since (log rotation). Between two lines: no line is
  // split across the files. A file that cannot be opened keeps its old one; the last failure is
  // returned.
  Status Reopen();

 private:
  struct Sink {
    int fd;
    std::string name;
    bool owned;
    // A short write could not be taken back: the next line must start on a line of its own.
    bool partial = false;
  };
  // The sink of a name, opening it on first use.
  Result<int> SinkFor(const std::string& name);
  // Returns 0 or the errno of the failed write.
  static int WriteLine(Sink& sink, std::string_view line);
  void Report(const std::optional<WriteErrorReport>& report);

  Level min_level_;
  Now now_;
  WriteErrorReports write_errors_;  // guarded by write_mu_
  Sampler sampler_;
  std::mutex write_mu_;
  std::vector<Sink> sinks_;
  std::vector<int> outputs_;  // indexes into sinks_
  std::vector<int> error_outputs_;
};

}  // namespace norvane::log::detail
