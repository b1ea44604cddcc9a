#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/level.h"
#include "log/outputs.h"
#include "log/sampler.h"

namespace norvane::log::detail {

// What every Logger made from one InitLogger shares: level, sampler and open outputs.
class Core {
 public:
  // A core without outputs: lines are dropped, Fatal still ends the process.
  explicit Core(Level min_level) : min_level_(min_level) {}
  // Opens every output; fails with the reason when one cannot be opened.
  static Result<std::shared_ptr<Core>> Open(Level min_level, const OutputPaths& paths);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Whether a line of this level is worth encoding at all.
  bool Enabled(Level level) const {
    return level == Level::kFatal || (level >= min_level_ && !outputs_.empty());
  }
  // Whether the sampler lets this line through (fatal lines always pass).
  bool Sample(Level level, std::string_view message);
  // Writes one whole line to every output under one lock; failures are reported on the
  // error outputs and otherwise ignored.
  void Write(std::string_view line);
  // Flushes the files to disk.
  void Sync();

 private:
  struct Sink {
    int fd;
    std::string name;
    bool owned;
  };
  // The sink of a name, opening it on first use.
  Result<int> SinkFor(const std::string& name);
  void ReportWriteError(const Sink& sink, int error);

  Level min_level_;
  Sampler sampler_;
  std::mutex write_mu_;
  std::vector<Sink> sinks_;
  std::vector<int> outputs_;  // indexes into sinks_
  std::vector<int> error_outputs_;
};

}  // namespace norvane::log::detail
