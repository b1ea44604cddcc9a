#pragma once

// A stand-in host for audit-log tests: a temporary folder with the Fluent Bit template, the
// files the handler writes and the daemon's log file, the configuration pointing at them,
// and the stub systemctl first on PATH recording each restart.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "log/logger.h"

namespace norvane::auditlogs::testing {

using norvane::testing::ReadFile;
using norvane::testing::TempDir;

inline constexpr char kTemplate[] =
    "[OUTPUT]\n"
    "    Host {{Host}}\n"
    "    Port {{Port}}\n"
    "{{#HasCredentials}}\n"
    "    HTTP_User {{Username}}\n"
    "    HTTP_Passwd {{Password}}\n"
    "{{/HasCredentials}}\n"
    "{{#HasCACert}}\n"
    "    tls.ca_file /etc/fluent-bit/audit-logs-ca.crt\n"
    "{{/HasCACert}}\n";

// What the stub systemctl records for one restart of Fluent Bit.
inline constexpr char kRestart[] = "restart\nfluent-bit.service\n---\n";

// The permission bits of the file at `path`.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FakeHost {
 public:
  FakeHost()
      : templatePath(dir.Write("fluent-bit.conf.tmpl", kTemplate)),
        configPath(dir.path() + "/fluent-bit-audit-logs.conf"),
        caPath(dir.path() + "/audit-logs-ca.crt"),
        restartLog(dir.path() + "/systemctl.log"),
        logPath(dir.path() + "/norvane.log"),
        savedPath_(getenv("PATH")) {
    // Only systemctl is stubbed: a test may need the real kubectl.
    std::filesystem::create_directory(dir.path() + "/bin");
    std::filesystem::create_symlink(std::string(NORVANE_STUBS_DIR) + "/systemctl",
                                    dir.path() + "/bin/systemctl");
    setenv("PATH", (dir.path() + "/bin:" + savedPath_).c_str(), 1);
    setenv("STUB_SYSTEMCTL_LOG", restartLog.c_str(), 1);
    unsetenv("STUB_SYSTEMCTL_FAIL");
    Result<log::Logger> made = log::InitLogger({.File = logPath});
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) logger.emplace(*made);
  }

  ~FakeHost() {
    setenv("PATH", savedPath_.c_str(), 1);
    for (const char* name :
         {"STUB_SYSTEMCTL_LOG", "STUB_SYSTEMCTL_FAIL", "STUB_SYSTEMCTL_STDERR"}) {
      unsetenv(name);
    }
  }

  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Publishes a configuration with these audit-log settings and this folder's paths.
  void Configure(const std::string& secret_name, bool enabled = true,
                 std::int64_t resync_seconds = 0) const {
    ConfigurePaths(secret_name, templatePath, configPath, caPath, enabled, resync_seconds);
  }

  static void ConfigurePaths(const std::string& secret_name, const std::string& tmpl,
                             const std::string& config, const std::string& ca, bool enabled = true,
                             std::int64_t resync_seconds = 0) {
    std::ostringstream yaml;
    yaml << "secret_watcher:\n"
         << "  event_handler_resync_period: " << resync_seconds << "\n"
         << "  audit_logs:\n"
         << "    enabled: " << (enabled ? "true" : "false") << "\n"
         << "    secret_name: '" << secret_name << "'\n"
         << "    fluent_bit_template_path: '" << tmpl << "'\n"
         << "    fluent_bit_config_path: '" << config << "'\n"
         << "    ca_cert_file_path: '" << ca << "'\n";
    Status published = config::initFromString(yaml.str());
    ASSERT_TRUE(published.ok()) << published.error().message();
  }

  std::string LogText() const {
    logger->Sync();
    return std::filesystem::exists(logPath) ? ReadFile(logPath) : "";
  }

  std::vector<nlohmann::json> LogLines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // "<level> <msg>" of every log line, in order.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (const nlohmann::json& line : LogLines()) {
      out.push_back(line.value("level", "") + " " + line.value("msg", ""));
    }
    return out;
  }

  std::size_t CountLines(const std::string& msg) const {
    std::size_t n = 0;
    for (const nlohmann::json& line : LogLines()) n += line.value("msg", "") == msg;
    return n;
  }

  // The "error" field of the first line with message `msg`.
  std::string ErrorOf(const std::string& msg) const {
    for (const nlohmann::json& line : LogLines()) {
      if (line.value("msg", "") == msg) return line.value("error", "<no error field>");
    }
    return "<no line>";
  }

  // Everything the stub systemctl recorded.
  std::string Restarts() const {
    return std::filesystem::exists(restartLog) ? ReadFile(restartLog) : "";
  }

  std::size_t RestartCount() const {
    const std::string text = Restarts();
    std::size_t n = 0;
    for (std::size_t at = text.find(kRestart); at != std::string::npos;
         at = text.find(kRestart, at + 1)) {
      ++n;
    }
    return n;
  }

  TempDir dir;
  const std::string templatePath, configPath, caPath, restartLog, logPath;
  std::optional<log::Logger> logger;

 private:
  std::string savedPath_;
};

}  // namespace norvane::auditlogs::testing
