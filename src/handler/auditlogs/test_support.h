#pragma once

// A stand-in host for audit-log tests: a temporary folder with the Fluent Bit template and
// the files the handler writes, the handler's options pointing at them, a captured log, and
// the stub systemctl first on PATH recording each restart.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_env/fake_env.h"
#include "handler/auditlogs/secret_handler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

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
      : template_path(dir.Write("fluent-bit.conf.tmpl", kTemplate)),
        config_path(dir.Path() + "/fluent-bit-audit-logs.conf"),
        ca_path(dir.Path() + "/audit-logs-ca.crt"),
        restart_log(dir.Path() + "/systemctl.log"),
        logger(&capture.Logger()),
        env(std::make_shared<norvane::testing::FakeEnv>()),
        saved_path_(getenv("PATH")) {
    // Only systemctl is stubbed: a test may need the real kubectl.
    std::filesystem::create_directory(dir.Path() + "/bin");
    std::filesystem::create_symlink(std::string(NORVANE_STUBS_DIR) + "/systemctl",
                                    dir.Path() + "/bin/systemctl");
    setenv("PATH", (dir.Path() + "/bin:" + saved_path_).c_str(), 1);
    setenv("STUB_SYSTEMCTL_LOG", restart_log.c_str(), 1);
    unsetenv("STUB_SYSTEMCTL_FAIL");
  }

  ~FakeHost() {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name :
         {"STUB_SYSTEMCTL_LOG", "STUB_SYSTEMCTL_FAIL", "STUB_SYSTEMCTL_STDERR"}) {
      unsetenv(name);
    }
  }

  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // The handler's options for `secret_name` with this folder's paths.
  SecretHandlerOptions Options(const std::string& secret_name) const {
    return {.secret_name = secret_name,
            .paths = {.fluent_bit_template_path = template_path,
                      .fluent_bit_config_path = config_path,
                      .ca_cert_file_path = ca_path}};
  }

  std::string LogText() const { return ReadFile(capture.Path()); }

  std::vector<nlohmann::json> LogLines() const { return capture.Lines(); }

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
  std::string Restarts() const { return ReadFile(restart_log); }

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
  const std::string template_path, config_path, ca_path, restart_log;
  norvane::testing::LogCapture capture;
  const log::Logger* logger;  // debug level, into `capture`
  // Files and programs go to the real system; the test may replace them.
  const std::shared_ptr<norvane::testing::FakeEnv> env;

 private:
  std::string saved_path_;
};

}  // namespace norvane::auditlogs::testing
