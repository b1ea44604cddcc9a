#pragma once

// The structured JSON logger every component logs through.
//
// Level operations take a message and a free list of arguments that become fields:
//   log.Info("labels from cache to be set", "node", name, "labels", text);
//   log.Error("failed to patch node labels", NamedError(err));
//   log.Error("error starting norvane app", "err", err);   // -> "error": err.message()
// Argument rules: a Field is appended as is; a std::vector<Field> is appended whole; an
// Error (or std::optional<Error> holding one) becomes the field "error"; any other argument
// is a key at an even position (counting every argument) and a value at an odd one.
//
// Each line is one JSON object: "level", "ts", "caller", "msg", the With() fields oldest
// first, then the call's fields. Lines are encoded in a reused per-thread buffer and
// written to every output under one lock.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/field.h"
#include "log/level.h"

namespace norvane::log {

// A message together with the source location of the code that logs it, so that
// "caller" names the caller and not the facade.
struct Message {
  template <typename S>
  Message(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

struct InitLoggerOpts {
  std::string File;
  bool UseStdout = false;
  bool Debug = false;
};

namespace detail {
class Core;  // outputs, level, sampler; shared by a Logger and everything made With() it
}

class Logger {
 public:
  template <typename... Args>
  void Debug(Message msg, const Args&... args) const {
    Log(Level::kDebug, msg, args...);
  }
  template <typename... Args>
  void Info(Message msg, const Args&... args) const {
    Log(Level::kInfo, msg, args...);
  }
  template <typename... Args>
  void Warn(Message msg, const Args&... args) const {
    Log(Level::kWarn, msg, args...);
  }
  template <typename... Args>
  void Error(Message msg, const Args&... args) const {
    Log(Level::kError, msg, args...);
  }
  // Writes the line (even when sampled away or without outputs), flushes and ends the
  // process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(Message msg, const Args&... args) const {
    Log(Level::kFatal, msg, args...);
    Exit();
  }

  // A logger whose lines all carry the fields made from the arguments.
  template <typename... Args>
  Logger With(const Args&... args) const;

  Logger WithTaskID(std::string_view id) const;
  Logger WithClusterID(std::string_view id) const;
  Logger WithRequestID(std::string_view id) const;
  Logger WithProjectID(std::string_view id) const;
  Logger WithNodegroupID(std::string_view id) const;
  Logger WithNodeID(std::string_view id) const;
  Logger WithDomainID(std::string_view id) const;
  Logger WithSubject(std::string_view subject) const;
  Logger WithRegistryID(std::string_view id) const;
  Logger WithServerID(std::string_view id) const;
  Logger WithNodeHostname(std::string_view hostname) const;
  Logger WithAddonID(std::string_view id) const;
  Logger WithAddonType(std::string_view type) const;
  Logger WithAddonVersion(std::string_view version) const;
  Logger WithNamespace(std::string_view ns) const;

  bool Enabled(Level level) const;

  // Flushes every output (the runner calls it before the process leaves).
  void Sync() const;

  // Opens the log file again by its name, so that after a rotation (the file renamed, a new
  // one created) lines go to the new file; each line goes whole to one of them.
  Status Reopen() const;

  // A logger that writes nothing; for tests and tools.
  static Logger Discard();

  // Turns one argument list into fields by the rules at the top of this file.
  template <typename... Args>
  static void ConvertFields(std::vector<Field>& out, const Args&... args);

 private:
  friend Result<Logger> InitLogger(const InitLoggerOpts& opts);

  // context: the JSON members (",\"k\":v...") of the With() fields.
  Logger(std::shared_ptr<detail::Core> core, std::shared_ptr<const std::string> context)
      : core_(std::move(core)), context_(std::move(context)) {}

  template <typename... Args>
  void Log(Level level, const Message& msg, const Args&... args) const;
  [[noreturn]] void Exit() const;

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<const std::string> context_;
};

Result<Logger> InitLogger(const InitLoggerOpts& opts);

}  // namespace norvane::log

#include "log/fields_inl.h"
