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

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvane::log {

struct Bytes {
  std::string data;
};
struct Skip {};  // a field that writes nothing
using TimePoint = std::chrono::system_clock::time_point;

// A typed key/value pair. kString, ints, floats, bool, bytes (base64 in the line),
// duration (compact text such as 1m30s), time point (text like "ts"), skip, null, and
// kJson for any other value already rendered to JSON by the generic conversion.
struct Field {
  struct Json {
    std::string text;
  };
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, float, bool, Bytes,
                             std::chrono::nanoseconds, TimePoint, Skip, std::nullptr_t, Json>;
  std::string key;
  Value value;
};

Field String(std::string key, std::string value);
Field Int64(std::string key, std::int64_t value);
Field Bool(std::string key, bool value);
Field Duration(std::string key, std::chrono::nanoseconds value);

// Key "error" with the error's message; a field that writes nothing for an absent error.
Field NamedError(const Error& error);
Field NamedError(const std::optional<Error>& error);

// A message together with the source location of the code that logs it, so that
// "caller" names the caller and not the facade.
struct Message {
  template <typename S>
  Message(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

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

  template <typename... Args>
  Logger With(const Args&... args) const {
    std::vector<Field> fields = context_ ? *context_ : std::vector<Field>{};
    ConvertFields(fields, args...);
    return Logger(core_, std::make_shared<const std::vector<Field>>(std::move(fields)));
  }

  Logger WithTaskID(std::string_view id) const { return With(String("task_id", std::string(id))); }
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

  // A logger that writes nothing; for tests and tools.
  static Logger Discard();

  // Implementation hooks (public for the template code above).
  void Write(Level level, const Message& msg, const std::vector<Field>& fields) const;
  [[noreturn]] void Exit() const;

  Logger(std::shared_ptr<detail::Core> core, std::shared_ptr<const std::vector<Field>> context)
      : core_(std::move(core)), context_(std::move(context)) {}

  // Turns one argument list into fields by the rules at the top of this file.
  template <typename... Args>
  static void ConvertFields(std::vector<Field>& out, const Args&... args);

 private:
  template <typename... Args>
  void Log(Level level, const Message& msg, const Args&... args) const {
    if (!Enabled(level)) return;
    std::vector<Field> fields;
    if constexpr (sizeof...(Args) > 0) {
      fields.reserve(sizeof...(Args));
      ConvertFields(fields, args...);
    }
    Write(level, msg, fields);
  }

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<const std::vector<Field>> context_;
};

Result<Logger> InitLogger(const InitLoggerOpts& opts);

}  // namespace norvane::log

#include "log/fields_inl.h"
