/*
 * Drives SecretHandler through its public event methods against a FakeHost and judges it by what
 * it leaves there: the two files with their content, mode and owner, the recorded restarts, the
 * log lines and the counters. A test prepares the host's files, sends Secrets built by MakeSecret
 * and then reads the host back. Fixture tests share one host and handler across their cases, so
 * they either compare with counts taken beforehand or clear the traces first. Tests that need
 * other options build their own host and handler for each case.
 */
#include "handler/auditlogs/secret_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "handler/auditlogs/test_support.h"

namespace norvane::auditlogs {
namespace {

using testing::FakeHost;
using testing::kRestart;
using testing::kTemplate;
using testing::ModeOf;
using testing::ReadFile;

constexpr char kSecretName[] = "audit-logs-destination";
constexpr char kUsername[] = "siem-writer";
// Holds characters that an HTML-escaping template engine would rewrite, so a password that went
// through escaping can't compare equal. The dollar at the end has to reach the file as it stands.
constexpr char kPassword[] = "Pa55&<w>\"rd'$";
// A raw string, so its line breaks are part of the value, including the one after the END line.
// The CA file is compared with it byte for byte.
constexpr char kCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIUaLge/Kh/YrL6JI/JoO2sMK2OpB0wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJc2llbS10ZXN0MB4XDTI2MTIxNTA0MzEzM1oXDTM2MTIxMjA0
MzEzM1owFDESMBAGA1UEAwwJc2llbS10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAE7QvgCmzzx7QcY/G0X4EmQwkskzyTJcQXbH3RlFIqavSQKgTWVGD/5Uku
W96Gbev04kgQBJVsvZkEDAODLPfSaqNTMFEwHQYDVR0OBBYEFBeI7Aqj2FU4QOps
xc9Kb10swkOEMB8GA1UdIwQYMBaAFBeI7Aqj2FU4QOpsxc9Kb10swkOEMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAN6dPGJ6PDPvkoSv8mAcG7nu
UZCYJLzxczpX73ACLYuqAiAXDGG4+mKpKUnCm7d892NcTMzxLAuMxzvHOIVFz0CY
fg==
-----END CERTIFICATE-----
)";
// A line of the certificate body, to look for in logs.
constexpr char kCertLine[] = "W96Gbev04kgQBJVsvZkEDAODLPfSaqNTMFEwHQYDVR0OBBYEFBeI7Aqj2FU4QOps";

// Builds a new object on each call, with the data as plain text and not in the base64 form of the
// Kubernetes JSON. An update needs two calls with different versions, since the handler ignores a
// pair whose versions are equal.
std::shared_ptr<kube::Secret> MakeSecret(std::map<std::string, std::string> data,
                                         std::string name = kSecretName,
                                         std::string resource_version = "1") {
  auto secret = std::make_shared<kube::Secret>();
  secret->APIVersion = "v1";
  secret->Kind = "Secret";
  secret->Metadata.Name = std::move(name);
  secret->Metadata.Namespace = "kube-system";
  secret->Metadata.ResourceVersion = std::move(resource_version);
  secret->Data = std::move(data);
  return secret;
}

// The port is written "+0443" so that the tests can tell the parsed number from the Secret's text:
// the configuration must say 443.
std::map<std::string, std::string> FullData() {
  return {{"host", "https://siem.example.com"},
          {"port", "+0443"},
          {"username", kUsername},
          {"password", kPassword},
          {"ca.crt", kCert}};
}

// Drops empty lines only; a line that holds blanks stays. Each kept line gets a line break, even a
// last one that had none, so "a\n\nb" becomes "a\nb\n".
std::string WithoutBlankLines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out += line + "\n";
  }
  return out;
}

class SecretHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler copies its options here, before the test body runs. A fixture test can therefore
    // still change the files on the host, but no longer the paths.
    handler_ = NewSecretHandler(*host_.logger, host_.Options(kSecretName), host_.env);
  }

  // Declared before the handler and so destroyed after it: the host is still there when the
  // handler goes.
  FakeHost host_;
  std::shared_ptr<SecretHandler> handler_;
};

TEST_F(SecretHandlerTest, ValidSecretWritesBothFilesAndRestarts) {
  handler_->ObjectCreated(MakeSecret(FullData()));

  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  // The certificate is public and may be read by anyone, whereas the configuration below holds a
  // password and must be open to its owner alone.
  EXPECT_EQ(ModeOf(host_.ca_path), 0644);
  EXPECT_EQ(ReadFile(host_.config_path),
            "[OUTPUT]\n"
            "    Host https://siem.example.com\n"
            "    Port 443\n"
            "    HTTP_User siem-writer\n"
            "    HTTP_Passwd Pa55&<w>\"rd'$\n"
            "    tls.ca_file /etc/fluent-bit/audit-logs-ca.crt\n");
  EXPECT_EQ(ModeOf(host_.config_path), 0600);
  EXPECT_EQ(host_.Restarts(), kRestart);
  EXPECT_EQ(host_.env->ProgramsRun(), (std::vector<std::vector<std::string>>{
                                          {"sh", "-c", "systemctl restart fluent-bit.service"}}));
  EXPECT_EQ(host_.LogMessages(),
            (std::vector<std::string>{"info secret with audit logs has been created",
                                      "info fluent bit has been reconfigured successfully"}));
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(host_.dir.Path())) {
    // The writers put their temporary file beside the target under a name with a leading dot, such
    // as ".audit-logs-ca.crt.norvane-tmp", so a dot file found here is a leftover.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(SecretHandlerTest, RendersFieldsFlagsAndSections) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string tmpl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"values unescaped",
       {{"host", "siem.example.com"}, {"port", "0"}, {"username", "<u>"}, {"password", "&p\""}},
       "{{Host}}:{{Port}} {{Username}} {{{Password}}} {{&Password}}",
       "siem.example.com:0 <u> &p\" &p\""},
      {"set flags print true", FullData(),
       "{{HasCACert}} {{HasCredentials}} {{#HasCACert}}ca{{/HasCACert}}", "true true ca"},
      {"cleared flags close sections",
       {{"host", "siem.example.com"}, {"port", "443"}, {"username", "u"}},
       "{{#HasCredentials}}auth{{/HasCredentials}}{{^HasCredentials}}false{{/HasCredentials}}"
       "{{#HasCACert}}ca{{/HasCACert}}{{^HasCACert}} noca{{/HasCACert}}",
       "false noca"},
      {"certificate text", {{"host", "h"}, {"port", "1"}, {"ca.crt", kCert}}, "{{CACert}}", kCert},
      {"secure host",
       {{"host", "https://siem.example.com"}, {"port", "1"}},
       "{{Host}} {{HostName}}",
       "https://siem.example.com siem.example.com"},
      {"bare host",
       {{"host", "siem.example.com"}, {"port", "1"}},
       "{{Host}} {{HostName}}",
       "siem.example.com siem.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The template is read anew for each event, so replacing the file is enough and the handler
    // need not be rebuilt.
    host_.dir.Write("fluent-bit.conf.tmpl", c.tmpl);
    handler_->ObjectCreated(MakeSecret(c.data));
    EXPECT_EQ(ReadFile(host_.config_path), c.want);
  }
}

TEST_F(SecretHandlerTest, RendersTheDeployedTemplate) {
  // NORVANE_DEPLOY_DIR must be a macro that expands to a string literal, as it is joined to the
  // file name by literal concatenation. The test reads the template that is deployed, so an edit
  // to that file has to be matched by the texts below.
  host_.dir.Write("fluent-bit.conf.tmpl",
                  ReadFile(NORVANE_DEPLOY_DIR "/fluent-bit-audit-logs.conf.tmpl"));
  // The expected section is assembled as head, the case's destination, body and the case's rest,
  // because the lines that depend on the Secret stand between fixed ones. Spacing counts: a
  // realigned value in the template fails the comparison.
  const std::string head =
      "[OUTPUT]\n"
      "    Name              http\n"
      "    Match             kube-audit\n";
  const std::string body =
      "    URI               /\n"
      "    Format            json_lines\n"
      "    Json_date_key     timestamp\n"
      "    Json_date_format  iso8601\n"
      "    Retry_Limit       False\n";
  const std::string verified_tls =
      "    tls               On\n"
      "    tls.verify        On\n";
  const std::string ca_file = "    tls.ca_file       /etc/fluent-bit/audit-logs-ca.crt\n";
  const std::string credentials =
      "    HTTP_User         siem-writer\n"
      "    HTTP_Passwd       Pa55&<w>\"rd'$\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string destination;  // the Host and Port lines
    std::string rest;         // what follows the fixed lines
  };
  std::map<std::string, std::string> bare_with_ca = FullData();
  bare_with_ca["host"] = "siem.example.com";
  // Each case ends up with verified TLS, even a bare address on port 80. The CA line depends on a
  // certificate being present, and the credential lines need both user name and password: the case
  // with a user name alone wants neither of them.
  const std::vector<Case> cases = {
      {"secure host with CA and credentials", FullData(),
       "    Host              siem.example.com\n    Port              443\n",
       verified_tls + ca_file + credentials},
      {"secure host alone",
       {{"host", "https://siem.example.com"}, {"port", "8443"}},
       "    Host              siem.example.com\n    Port              8443\n",
       verified_tls},
      {"bare host with CA", bare_with_ca,
       "    Host              siem.example.com\n    Port              443\n",
       verified_tls + ca_file + credentials},
      {"bare host alone is still TLS",
       {{"host", "10.1.2.3"}, {"port", "80"}},
       "    Host              10.1.2.3\n    Port              80\n",
       verified_tls},
      {"user name without password",
       {{"host", "https://siem"}, {"port", "443"}, {"username", "siem-writer"}},
       "    Host              siem\n    Port              443\n",
       verified_tls},
      {"UTF-8 password with inner dollar",
       {{"host", "siem"}, {"port", "443"}, {"username", "u"}, {"password", "p$\xc3\xa4{x}"}},
       "    Host              siem\n    Port              443\n",
       verified_tls + "    HTTP_User         u\n    HTTP_Passwd       p$\xc3\xa4{x}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->ObjectCreated(MakeSecret(c.data));
    const std::string config = ReadFile(host_.config_path);
    const std::size_t output = config.find("[OUTPUT]");
    // Fatal, because substr with npos as its start would throw. Only the text from this section on
    // is compared as a whole; what comes before is checked by single lines further down.
    ASSERT_NE(output, std::string::npos) << config;
    // Fluent Bit skips blank lines, which closed sections leave.
    EXPECT_EQ(WithoutBlankLines(config.substr(output)), head + c.destination + body + c.rest);
    // Long audit events are read whole and never skipped; the offset database lives in a
    // folder every host has.
    for (const std::string line :
         {"    Path              /var/log/kubernetes/audit/audit.log\n",
          "    DB                /var/log/fluent-bit-kube-audit.db\n",
          "    Buffer_Chunk_Size 1MB\n", "    Buffer_Max_Size   64MB\n",
          "    Mem_Buf_Limit     128MB\n", "    Skip_Long_Lines   Off\n"}) {
      // The searched text includes the line break, so a longer value that merely begins the same
      // way doesn't match.
      EXPECT_NE(config.find(line), std::string::npos) << line << " not in\n" << config;
    }
  }
  // The log grows over the whole loop, so the total must equal the number of cases: one success
  // for each.
  EXPECT_EQ(host_.CountLines("fluent bit has been reconfigured successfully"), cases.size());
}

// Breaks one step at a time and checks that the steps after it left no trace. The cases follow the
// order of the handler: parsing, rendering, then the two writes.
TEST(SecretHandlerFailureTest, NothingAfterAFailedStepHappens) {
  struct Case {
    std::string name;
    // Runs before the handler is built, so it may change the options as well as the files. Null
    // when the Secret itself is the cause of the failure.
    std::function<void(FakeHost&, SecretHandlerOptions&)> arrange;
    std::map<std::string, std::string> data;
    std::vector<std::string> messages;  // after "secret with audit logs has been created"
    bool ca_written;            // a template that cannot be rendered leaves both files as they were
    std::string want_error_of;  // the message whose error field must be `want_error`
    std::string want_error;
  };
  const std::string missing = "/nonexistent-norvane-folder";
  // One failure gives two lines: the step that failed logs the cause with its path, then
  // Reconfigure logs that it gave up. The level stands in front because LogMessages puts it there.
  const std::vector<std::string> template_failure = {
      "error failed to parse fluent-bit template file",
      "error failed to write fluent bit config file template"};
  // The first of these messages without its level, which is the form that ErrorOf looks up.
  const std::string parse_failure = "failed to parse fluent-bit template file";
  // "{dir}" in want_error stands for the host's folder.
  const std::vector<Case> cases = {
      {"invalid secret",
       nullptr,
       {{"host", "localhost"}, {"port", "443"}, {"ca.crt", kCert}},
       {"warn failed to parse secret parameters"},
       false,
       "failed to parse secret parameters",
       "this host is forbidden"},
      // The template writes the CA text into the configuration, where the text after the
      // certificate would be read as settings.
      {"settings after the CA certificate",
       [](FakeHost& h, SecretHandlerOptions&) {
         h.dir.Write("fluent-bit.conf.tmpl", "{{CACert}}");
       },
       {{"host", "siem.example.com"},
        {"port", "443"},
        {"ca.crt", std::string(kCert) + "[OUTPUT]\n    Name  stdout\n    Match *\n"}},
       {"warn failed to parse secret parameters"},
       false,
       "failed to parse secret parameters",
       "cannot parse CA certificate"},
      {"password that Fluent Bit would expand",
       nullptr,
       {{"host", "siem.example.com"}, {"port", "443"}, {"username", "u"}, {"password", "ab${X}"}},
       {"warn failed to parse secret parameters"},
       false,
       "failed to parse secret parameters",
       "auth parameters can't contain ${: fluent bit would expand it"},
      {"template missing",
       [](FakeHost& h, SecretHandlerOptions&) { std::filesystem::remove(h.template_path); },
       FullData(), template_failure, false, parse_failure,
       "open {dir}/fluent-bit.conf.tmpl: No such file or directory"},
      {"template unreadable",
       [](FakeHost& h, SecretHandlerOptions&) {
         // Linux lets a folder be opened for reading, so this gets past the open and fails
         // afterwards, which is why the expected error begins with "read". Unlike a change of file
         // mode, it also works when the test runs as root.
         std::filesystem::remove(h.template_path);
         std::filesystem::create_directory(h.template_path);
       },
       FullData(), template_failure, false, parse_failure,
       "read {dir}/fluent-bit.conf.tmpl: is a directory, not a regular file"},
      {"template invalid",
       [](FakeHost& h, SecretHandlerOptions&) {
         h.dir.Write("fluent-bit.conf.tmpl", "{{#HasCACert}}open");
       },
       FullData(), template_failure, false, parse_failure, "Unclosed section \"HasCACert\" at 0"},
      {"no template path",
       [](FakeHost&, SecretHandlerOptions& o) { o.paths.fluent_bit_template_path = ""; },
       FullData(), template_failure, false, parse_failure, "open : No such file or directory"},
      {"template names an unknown field",
       [](FakeHost& h, SecretHandlerOptions&) {
         // The template is well formed and parses, so a misspelt name is reported under a
         // different message from the broken templates above.
         h.dir.Write("fluent-bit.conf.tmpl", "Host {{Hots}}\n");
       },
       FullData(),
       {"error failed to execute template",
        "error failed to write fluent bit config file template"},
       false,
       "failed to execute template",
       "unknown template fields: Hots"},
      {"configuration folder missing",
       [missing](FakeHost&, SecretHandlerOptions& o) {
         // The certificate is written before the configuration, so this is the one case in which
         // the CA file exists afterwards.
         o.paths.fluent_bit_config_path = missing + "/fluent-bit.conf";
       },
       FullData(),
       {"error failed to open file", "error failed to write fluent bit config file template"},
       true,
       "failed to open file",
       "open " + missing + "/fluent-bit.conf: No such file or directory"},
      {"CA folder missing",
       [missing](FakeHost&, SecretHandlerOptions& o) {
         // The write of the certificate fails first, and the configuration must then stay
         // untouched although its own path is usable.
         o.paths.ca_cert_file_path = missing + "/ca.crt";
       },
       FullData(),
       {"error cannot open file for client's SIEM CA certificate",
        "error failed to write CA certificate file"},
       false,
       "failed to write CA certificate file",
       "open " + missing + "/ca.crt: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // Gives the host a configuration to lose. Without it, the check below could not tell a file
    // left alone from one that was cut short or removed.
    host.dir.Write("fluent-bit-audit-logs.conf", "old configuration\n");
    SecretHandlerOptions options = host.Options(kSecretName);
    // Has to come before the handler is made, because the handler takes a copy of the options.
    if (c.arrange) c.arrange(host, options);
    NewSecretHandler(*host.logger, options, host.env)->ObjectCreated(MakeSecret(c.data));

    std::vector<std::string> want = {"info secret with audit logs has been created"};
    want.insert(want.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(host.LogMessages(), want);
    std::string want_error = c.want_error;
    if (std::size_t at = want_error.find("{dir}"); at != std::string::npos) {
      // The folder's name is known only at run time, so it is put in here; 5 is the length of
      // "{dir}".
      want_error.replace(at, 5, host.dir.Path());
    }
    EXPECT_EQ(host.ErrorOf(c.want_error_of), want_error);
    // Lines that name a path: the field, before the error, holding the configured path.
    const FluentBitPaths& paths = options.paths;
    const std::map<std::string, std::pair<std::string, std::string>> path_fields = {
        {"failed to parse fluent-bit template file", {"template", paths.fluent_bit_template_path}},
        {"failed to open file", {"file", paths.fluent_bit_config_path}},
        {"cannot open file for client's SIEM CA certificate", {"file", paths.ca_cert_file_path}},
    };
    std::istringstream lines(host.LogText());
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json json = nlohmann::json::parse(line);
      // Above the info level, a line must carry its cause.
      EXPECT_TRUE(json.contains("error") || json.value("level", "") == "info") << line;
      auto it = path_fields.find(json.value("msg", ""));
      if (it == path_fields.end()) continue;
      const auto& [field, path] = it->second;
      // The fallback differs from each configured path, including the empty one of the "no
      // template path" case. An empty fallback would let a missing field pass there.
      EXPECT_EQ(json.value(field, "<none>"), path) << line;
      // Compared in the raw line, because nlohmann::json sorts the keys of an object and the
      // parsed value no longer shows the order in which they were written.
      EXPECT_LT(line.find("\"" + field + "\":"), line.find("\"error\":")) << line;
    }
    EXPECT_EQ(std::filesystem::exists(host.ca_path), c.ca_written);
    EXPECT_EQ(ReadFile(host.config_path), "old configuration\n");
    EXPECT_EQ(host.Restarts(), "");
    for (const auto& entry : std::filesystem::directory_iterator(host.dir.Path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
}

TEST_F(SecretHandlerTest, FailedRestartKeepsTheNewFilesAndLogsItsStandardError) {
  setenv("STUB_SYSTEMCTL_FAIL", "restart", 1);
  setenv("STUB_SYSTEMCTL_STDERR", "Failed to restart fluent-bit.service: Unit not found.\n", 1);

  handler_->ObjectCreated(MakeSecret(FullData()));

  // The attempt is recorded even though it fails, so this shows that a restart was tried exactly
  // once and not repeated.
  EXPECT_EQ(host_.Restarts(), kRestart);
  // Nothing is rolled back: both files were complete before the restart was tried, and they stay.
  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  EXPECT_NE(ReadFile(host_.config_path).find("Host https://siem.example.com"), std::string::npos);
  EXPECT_EQ(host_.LogMessages(),
            (std::vector<std::string>{"info secret with audit logs has been created",
                                      "error failed to restart fluent-bit service"}));
  // The error field is the standard error as printed, with its line break.
  EXPECT_EQ(host_.ErrorOf("failed to restart fluent-bit service"),
            "Failed to restart fluent-bit.service: Unit not found.\n");
}

TEST(SecretHandlerMetricsTest, CountsReconfigurationsAndRestartsByOutcome) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    bool restart_fails;
    std::vector<std::uint64_t> want;  // reconfigurations ok, error; restarts ok, error
  };
  // A failed restart raises two counters, its own and that of the reconfiguration it belongs to.
  // An invalid Secret stops before the restart, so both restart counters stay at zero.
  const std::vector<Case> cases = {
      {"reconfigured", FullData(), false, {1, 0, 1, 0}},
      {"restart fails", FullData(), true, {0, 1, 0, 1}},
      {"invalid secret: no restart", {{"host", "localhost"}}, false, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    if (c.restart_fails) setenv("STUB_SYSTEMCTL_FAIL", "restart", 1);
    metrics::Counter counters[4];
    SecretHandlerOptions options = host.Options(kSecretName);
    // Filled by position, so the array follows the member order of AuditLogMetrics, and the
    // expected numbers follow the array.
    options.metrics = {&counters[0], &counters[1], &counters[2], &counters[3]};
    NewSecretHandler(*host.logger, options, host.env)->ObjectCreated(MakeSecret(c.data));
    // Cleared right after the event and before the checks, so that the setting can't reach the
    // next case.
    unsetenv("STUB_SYSTEMCTL_FAIL");
    std::vector<std::uint64_t> got;
    for (const metrics::Counter& counter : counters) got.push_back(counter.Value());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SecretHandlerTest, FileModes) {
  ASSERT_EQ(::close(::open(host_.config_path.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
  // The mode given to open is reduced by the process's umask, so chmod sets the exact one. The
  // starting modes differ from those of new files, 0600 and 0644, so a kept mode and a default one
  // can be told apart.
  ASSERT_EQ(::chmod(host_.config_path.c_str(), 0666), 0);
  ASSERT_EQ(::close(::open(host_.ca_path.c_str(), O_CREAT | O_WRONLY, 0640)), 0);
  ASSERT_EQ(::chmod(host_.ca_path.c_str(), 0640), 0);

  handler_->ObjectCreated(MakeSecret(FullData()));

  EXPECT_EQ(ModeOf(host_.config_path), 0600);  // narrowed, whatever it was
  EXPECT_EQ(ModeOf(host_.ca_path), 0640);      // an existing CA file keeps its mode
  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
}

TEST_F(SecretHandlerTest, UnknownFieldsFailWhereverTheyStand) {
  struct Case {
    std::string tmpl;
    // The names the error must list, without repeats: "{{Hots}} {{Prot}} {{Hots}}" gives "Hots,
    // Prot". Upper and lower case count, so "host" is unknown although "Host" is a field, and a
    // change of delimiters doesn't hide it.
    std::string unknown;
  };
  // The Secret has neither credentials nor a CA certificate and a secure host, so each
  // misspelt tag below sits in a section that this Secret leaves closed, or in none.
  const std::vector<Case> cases = {
      {"Host {{Hots}}", "Hots"},
      {"{{{Pasword}}}", "Pasword"},
      {"{{&Usrname}}", "Usrname"},
      {"{{#HasCredentials}}{{Usrname}}{{/HasCredentials}}", "Usrname"},
      {"{{#HasCACert}}{{Prot}}{{/HasCACert}}", "Prot"},
      {"{{#HasCACert}}{{^HasCredentials}}{{CAPath}}{{/HasCredentials}}{{/HasCACert}}", "CAPath"},
      {"{{#TLS}}tls On{{/TLS}}", "TLS"},
      {"{{^HasTLS}}tls Off{{/HasTLS}}", "HasTLS"},
      {"{{Host.Name}}", "Host.Name"},
      {"{{>output}}", "output"},
      {"{{=<% %>=}}<% host %> <% Port %>", "host"},
      {"{{Hots}} {{Prot}} {{Hots}}", "Hots, Prot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    host_.dir.Write("fluent-bit.conf.tmpl", c.tmpl);
    host_.dir.Write("fluent-bit-audit-logs.conf", "old configuration\n");
    // The host is shared by the cases, so its log and restarts are measured from here.
    const std::size_t before = host_.LogLines().size();
    const std::size_t restarts = host_.RestartCount();

    handler_->ObjectCreated(MakeSecret({{"host", "https://siem.example.com"}, {"port", "443"}}));

    const std::vector<nlohmann::json> lines = host_.LogLines();
    // Fatal, because the lines are indexed below. The three new ones are the arrival of the
    // Secret, the failed execution and Reconfigure giving up; in the first case, with nothing
    // logged before, they have the indexes 0, 1 and 2.
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_EQ(lines[before + 1].value("msg", ""), "failed to execute template");
    EXPECT_EQ(lines[before + 1].value("error", ""), "unknown template fields: " + c.unknown);
    EXPECT_EQ(lines[before + 2].value("msg", ""),
              "failed to write fluent bit config file template");
    EXPECT_EQ(ReadFile(host_.config_path), "old configuration\n");
    EXPECT_EQ(host_.RestartCount(), restarts);
  }
  // Every field name, in every kind of tag, is known.
  host_.dir.Write("fluent-bit.conf.tmpl",
                  "{{Host}}{{HostName}}{{Port}}{{Username}}{{Password}}{{CACert}}"
                  "{{#HasCACert}}{{/HasCACert}}{{^HasCredentials}}{{/HasCredentials}}"
                  "{{#HasCredentials}}{{.}}{{/HasCredentials}}{{{Password}}}{{&Username}}"
                  "{{! a comment }}");
  handler_->ObjectCreated(
      MakeSecret({{"host", "https://siem"}, {"port", "1"}, {"username", "u"}, {"password", "p"}}));
  EXPECT_EQ(ReadFile(host_.config_path), "https://siemsiem1uptruepu");
  EXPECT_EQ(host_.CountLines("fluent bit has been reconfigured successfully"), 1u);
}

// A file replaced by renaming a new one over it would belong to the process that made the new one.
// The writers must therefore carry over the earlier owner and group, or a Fluent Bit running as
// another user would lose access.
TEST_F(SecretHandlerTest, ReplacedFilesKeepTheirOwnerAndGroup) {
  struct Case {
    uid_t uid;
    gid_t gid;
  };
  // 65534 is nobody/nogroup: an unprivileged Fluent Bit reading its files.
  for (const Case& c : std::vector<Case>{{65534, 65534}, {0, 65534}, {65534, 0}}) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    for (const std::string& path : {host_.config_path, host_.ca_path}) {
      host_.dir.Write(std::filesystem::path(path).filename(), "old\n");
      // Giving a file to another user needs root, so this test fails at this point in an
      // unprivileged run.
      ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }

    handler_->ObjectCreated(MakeSecret(FullData()));

    for (const std::string& path : {host_.config_path, host_.ca_path}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uid) << path;
      EXPECT_EQ(st.st_gid, c.gid) << path;
    }
    EXPECT_EQ(ModeOf(host_.config_path), 0600);  // narrowed, as ever
    EXPECT_EQ(ModeOf(host_.ca_path), 0640);      // kept, as ever
    EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  }
  // A new file is the daemon's own.
  std::filesystem::remove(host_.config_path);
  // With the configuration gone there is no owner to carry over, so the process's own user is
  // expected.
  handler_->ObjectCreated(MakeSecret(FullData()));
  struct stat st {};
  ASSERT_EQ(::stat(host_.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ModeOf(host_.config_path), 0600);
}

// Renaming over a configured path that is a link would replace the link and leave the file behind
// it stale. Each case therefore wants the links intact and the new text in the file at their end.
TEST(SecretHandlerLinkTest, LinksAreFollowedAndTheNamedFileReplacedInItsFolder) {
  struct Case {
    std::string name;
    // Makes the configured paths (in folder "etc") links; returns the files that they name.
    std::function<std::pair<std::string, std::string>(const std::string& dir)> arrange;
  };
  const std::vector<Case> cases = {
      {"relative links",
       [](const std::string& dir) {
         // A relative target is resolved from the folder of the link, so "../real" in "etc" means
         // the "real" folder beside it and not one below the working directory.
         std::filesystem::create_symlink("../real/fluent-bit.conf", dir + "/etc/fb.conf");
         std::filesystem::create_symlink("../real/ca.crt", dir + "/etc/ca.crt");
         return std::pair(dir + "/real/fluent-bit.conf", dir + "/real/ca.crt");
       }},
      {"absolute links",
       [](const std::string& dir) {
         std::filesystem::create_symlink(dir + "/real/fluent-bit.conf", dir + "/etc/fb.conf");
         std::filesystem::create_symlink(dir + "/real/ca.crt", dir + "/etc/ca.crt");
         return std::pair(dir + "/real/fluent-bit.conf", dir + "/real/ca.crt");
       }},
      {"a chain of links",
       [](const std::string& dir) {
         // Two hops for each file, mixing relative and absolute links: following a single link
         // would end at another link.
         std::filesystem::create_symlink("hop.conf", dir + "/etc/fb.conf");
         std::filesystem::create_symlink("../real/fluent-bit.conf", dir + "/etc/hop.conf");
         std::filesystem::create_symlink(dir + "/etc/hop.crt", dir + "/etc/ca.crt");
         std::filesystem::create_symlink("../real/ca.crt", dir + "/etc/hop.crt");
         return std::pair(dir + "/real/fluent-bit.conf", dir + "/real/ca.crt");
       }},
  };
  // In the second round the links point to files that don't exist yet. The handler has to create
  // them at the far end instead of failing or putting a plain file in place of the link.
  for (bool targets_exist : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (targets_exist ? "" : ", dangling"));
      FakeHost host;
      const std::string& dir = host.dir.Path();
      std::filesystem::create_directory(dir + "/etc");
      std::filesystem::create_directory(dir + "/real");
      // Links can be made before their targets exist, so the same arrangement serves both rounds.
      const auto [config, ca] = c.arrange(dir);
      if (targets_exist) {
        host.dir.Write("real/fluent-bit.conf", "old configuration\n");
        host.dir.Write("real/ca.crt", "old certificate\n");
      }
      SecretHandlerOptions options = host.Options(kSecretName);
      options.paths.fluent_bit_config_path = dir + "/etc/fb.conf";
      options.paths.ca_cert_file_path = dir + "/etc/ca.crt";

      NewSecretHandler(*host.logger, options, host.env)->ObjectCreated(MakeSecret(FullData()));

      EXPECT_EQ(ReadFile(ca), kCert);
      EXPECT_NE(ReadFile(config).find("Host https://siem.example.com\n"), std::string::npos);
      EXPECT_TRUE(std::filesystem::is_symlink(dir + "/etc/fb.conf"));
      EXPECT_TRUE(std::filesystem::is_symlink(dir + "/etc/ca.crt"));
      EXPECT_EQ(host.RestartCount(), 1u);
      // Both folders are searched, since a temporary file might be left beside the link or beside
      // its target. It belongs beside the target, because a rename works only within one file
      // system.
      for (const std::string folder : {"/etc", "/real"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir + folder)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
      }
    }
  }
}

TEST_F(SecretHandlerTest, TemporaryFilesLeftByACrashAreRemoved) {
  // The temporary name is derived from the target's name alone, with a leading dot and a fixed
  // ending. That is how a later run finds what an interrupted one left behind, here an old
  // password.
  const std::string stale_config = host_.dir.Path() + "/.fluent-bit-audit-logs.conf.norvane-tmp";
  const std::string stale_ca = host_.dir.Path() + "/.audit-logs-ca.crt.norvane-tmp";
  host_.dir.Write(".fluent-bit-audit-logs.conf.norvane-tmp", "HTTP_Passwd old-password\n");
  // A leftover that is a link: removed, never followed.
  const std::string elsewhere = host_.dir.Write("elsewhere", "untouched\n");
  // If the link were followed when the temporary file is opened, the certificate would overwrite
  // "elsewhere"; its unchanged text below shows that it wasn't.
  std::filesystem::create_symlink(elsewhere, stale_ca);

  handler_->ObjectCreated(MakeSecret(FullData()));

  // symlink_status looks at the link itself, whereas a plain exists would follow it and report on
  // its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale_config)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale_ca)));
  EXPECT_EQ(ReadFile(elsewhere), "untouched\n");
  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  EXPECT_NE(ReadFile(host_.config_path).find("HTTP_Passwd " + std::string(kPassword)),
            std::string::npos);
  EXPECT_EQ(host_.RestartCount(), 1u);
}

// Sets or clears the immutable attribute of a file; false where the file system or the
// process's capabilities do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that just the one bit changes and the file's other
  // attributes stay.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when the read failed: the flags would then still start from 0, and writing them would
  // clear the other attributes.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Reaches a failure that a missing folder can't produce: the temporary file is written in full and
// only the final rename is refused, even for root.
TEST(SecretHandlerReplaceTest, AFailedRenameIsLoggedAsSuch) {
  struct Case {
    std::string file;  // made immutable, so that nothing can be renamed over it
    std::vector<std::string> messages;
    std::string error_of;
  };
  const std::vector<Case> cases = {
      {"fluent-bit-audit-logs.conf",
       {"error failed to write file", "error failed to write fluent bit config file template"},
       "failed to write file"},
      {"audit-logs-ca.crt",
       {"error cannot open write CA certificate into file",
        "error failed to write CA certificate file"},
       "cannot open write CA certificate into file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeHost host;
    const std::string path = host.dir.Write(c.file, "old\n");
    // Leaves the whole test, not just this case; the file has not been made immutable at this
    // point, so nothing needs undoing.
    if (!SetImmutable(path, true)) GTEST_SKIP() << "no immutable files here";
    // Clears the attribute on each way out of the loop body. It is declared after the host and so
    // runs before the host is destroyed, since an immutable file can't be deleted.
    struct Cleanup {
      std::string path;
      ~Cleanup() { SetImmutable(path, false); }
    } cleanup{path};

    NewSecretHandler(*host.logger, host.Options(kSecretName), host.env)
        ->ObjectCreated(MakeSecret(FullData()));

    std::vector<std::string> want = {"info secret with audit logs has been created"};
    want.insert(want.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(host.LogMessages(), want);
    const std::string& dir = host.dir.Path();
    EXPECT_EQ(host.ErrorOf(c.error_of), "rename " + dir + "/." + c.file + ".norvane-tmp to " + dir +
                                            "/" + c.file + ": Operation not permitted");
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(host.Restarts(), "");
    // After a refused rename the temporary file has to be removed as well, as it may hold the
    // password.
    EXPECT_FALSE(std::filesystem::exists(dir + "/." + c.file + ".norvane-tmp"));
  }
}

TEST_F(SecretHandlerTest, SecretWithoutCertificateLeavesTheEarlierOne) {
  handler_->ObjectCreated(MakeSecret(FullData()));
  std::map<std::string, std::string> data = FullData();
  data.erase("ca.crt");
  // The versions must differ for the update to be acted on. The handler takes the data from the
  // second Secret and doesn't compare it with the first.
  handler_->ObjectUpdated(MakeSecret(FullData(), kSecretName, "1"),
                          MakeSecret(data, kSecretName, "2"));

  // The certificate stays on disk, but the new configuration no longer names it, so the leftover
  // has no effect on Fluent Bit.
  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  EXPECT_EQ(ReadFile(host_.config_path).find("tls.ca_file"), std::string::npos);
  EXPECT_EQ(host_.RestartCount(), 2u);
}

TEST_F(SecretHandlerTest, ActsOnlyOnItsSecretAndOnNewVersions) {
  // Another kind of object under the Secret's name shows that the name alone is not enough: the
  // type is checked too.
  auto node = std::make_shared<kube::Node>();
  node->Metadata.Name = kSecretName;
  struct Case {
    std::string name;
    std::function<void(SecretHandler&)> call;
    std::string message;  // empty: ignored silently
  };
  const std::vector<Case> cases = {
      {"created", [](SecretHandler& h) { h.ObjectCreated(MakeSecret(FullData())); },
       "secret with audit logs has been created"},
      {"created with another name",
       [](SecretHandler& h) { h.ObjectCreated(MakeSecret(FullData(), "other")); }, ""},
      {"created with the name in another case",
       [](SecretHandler& h) { h.ObjectCreated(MakeSecret(FullData(), "Audit-Logs-Destination")); },
       ""},
      {"created, not a Secret", [node](SecretHandler& h) { h.ObjectCreated(node); }, ""},
      {"created, absent", [](SecretHandler& h) { h.ObjectCreated(nullptr); }, ""},
      {"updated, new version",
       [](SecretHandler& h) {
         h.ObjectUpdated(MakeSecret(FullData(), kSecretName, "7"),
                         MakeSecret(FullData(), kSecretName, "8"));
       },
       "secret with audit logs has been updated"},
      {"updated, same version (resync)",
       [](SecretHandler& h) {
         // The same object on both sides, which is how a resync looks: nothing has changed, so the
         // service must not be restarted.
         auto secret = MakeSecret(FullData(), kSecretName, "8");
         h.ObjectUpdated(secret, secret);
       },
       ""},
      {"updated, another name",
       [](SecretHandler& h) {
         h.ObjectUpdated(MakeSecret(FullData(), "other", "1"),
                         MakeSecret(FullData(), "other", "2"));
       },
       ""},
      {"updated, absent new object",
       [](SecretHandler& h) { h.ObjectUpdated(MakeSecret(FullData()), nullptr); }, ""},
      {"updated, not Secrets", [node](SecretHandler& h) { h.ObjectUpdated(node, node); }, ""},
      {"deleted", [](SecretHandler& h) { h.ObjectDeleted(MakeSecret(FullData())); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what earlier cases left, so that a restart record or a configuration found
    // afterwards comes from this case. Removing a file that isn't there is no error.
    std::filesystem::remove(host_.restart_log);
    std::filesystem::remove(host_.config_path);
    const std::size_t before = host_.LogMessages().size();

    c.call(*handler_);

    std::vector<std::string> lines = host_.LogMessages();
    // The log can't be reset like the files, so the lines of earlier cases are cut off the front.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(host_.Restarts(), "");
      EXPECT_FALSE(std::filesystem::exists(host_.config_path));
    } else {
      EXPECT_EQ(lines,
                (std::vector<std::string>{"info " + c.message,
                                          "info fluent bit has been reconfigured successfully"}));
      EXPECT_EQ(host_.Restarts(), kRestart);
    }
  }
}

TEST_F(SecretHandlerTest, NoSecretValueReachesTheLog) {
  // Every way through the handler that logs: success, invalid values, a broken template and
  // a failed restart.
  std::map<std::string, std::string> bad_port = FullData();
  bad_port["port"] = "x";
  std::map<std::string, std::string> bad_user = FullData();
  // Each refused value contains or stands beside the real ones, so a warning that quoted the value
  // or the Secret would be noticed.
  bad_user["username"] = std::string("$") + kUsername;
  std::map<std::string, std::string> bad_password = FullData();
  bad_password["password"] = std::string(kPassword) + " ";
  handler_->ObjectCreated(MakeSecret(FullData()));
  handler_->ObjectCreated(MakeSecret(bad_port));
  handler_->ObjectCreated(MakeSecret(bad_user));
  handler_->ObjectCreated(MakeSecret(bad_password));
  host_.dir.Write("fluent-bit.conf.tmpl", "{{Password}} {{#Bad}}");
  handler_->ObjectCreated(MakeSecret(FullData()));
  // Put back before the last event: with the broken template, rendering would fail and the restart
  // would not be reached.
  host_.dir.Write("fluent-bit.conf.tmpl", kTemplate);
  setenv("STUB_SYSTEMCTL_FAIL", "restart", 1);
  handler_->ObjectCreated(MakeSecret(FullData()));

  const std::string text = host_.LogText();
  // Makes sure that each way was really taken: 2 lines for the success, 2 for each of the three
  // refused Secrets, 3 for the broken template and 2 for the failed restart, 13 in all.
  EXPECT_EQ(host_.LogMessages().size(), 13u) << text;
  for (const char* secret : {kUsername, kPassword, kCertLine, "BEGIN CERTIFICATE"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST_F(SecretHandlerTest, ConcurrentReconfigurationsDoNotInterleave) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      std::map<std::string, std::string> data = FullData();
      data["host"] = "siem-" + std::to_string(i) + ".example.com";
      handler_->ObjectCreated(MakeSecret(data));
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Events aren't merged: each thread's Secret leads to its own restart, even when others wait for
  // the lock.
  EXPECT_EQ(host_.RestartCount(), static_cast<std::size_t>(kThreads));
  const std::string config = ReadFile(host_.config_path);
  int matches = 0;
  for (int i = 0; i < kThreads; ++i) {
    matches +=
        config.find("Host siem-" + std::to_string(i) + ".example.com\n") != std::string::npos;
  }
  // Which thread comes last is open, so any one host will do. Zero matches would mean a damaged
  // line, and more than one a mixture of two configurations.
  EXPECT_EQ(matches, 1) << config;
}

}  // namespace
}  // namespace norvane::auditlogs
