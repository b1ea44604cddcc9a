#pragma once

#include <string>

#include "base/result.h"

namespace norvane::testing {

// PEM files of a throw-away certificate authority, a server certificate for 127.0.0.1,
// localhost and consul.test, and a client certificate, all signed by that authority.
struct TestPki {
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;
  std::string client_cert_file;
  std::string client_key_file;
};

// Generates a fresh TestPki into dir (which must exist). Authorities of the same name are
// told apart by their keys only: give another one a name of its own.
Result<TestPki> WriteTestPki(const std::string& dir, const char* ca_name = "norvane test CA");

// A self-signed certificate authority (EC P-256) and its key, as PEM text.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Makes a fresh authority in memory; throws std::runtime_error when OpenSSL fails.
TestCertificate MakeSelfSignedCA(const std::string& common_name);

// Copies the certificate of ca_file into dir (which must exist) under its subject hash
// ("<hash>.0"), the name by which OpenSSL looks it up in a directory of trusted certificates.
Status WriteHashedCa(const std::string& ca_file, const std::string& dir);

}  // namespace norvane::testing
