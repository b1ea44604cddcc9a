/*
 * Makes short-lived X.509 certificates with OpenSSL for tests, as PEM files or as text in memory.
 * Issue builds and signs each certificate from a Profile: the authority signs itself, and its
 * certificate and key then sign the server's and the client's. Smart pointers own the OpenSSL
 * objects and files, so the early returns release them.
 */
#include "pki/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace norvane::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// unique_ptr skips its deleter for null, so a failed fopen does not reach fclose, which does not
// accept a null stream.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so call it right after the
// failure it should describe.
Error OpenSslError(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(what + ": " + buf);
}

// The result is null when generation fails; callers test it before use.
Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and
// appends it to the certificate.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because "hash" is computed from the subject's key and
  // "keyid" is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// The pointers are borrowed: the strings must live until Issue returns.
struct Profile {
  const char* common_name;
  const char* basic_constraints;
  const char* key_usage;
  const char* extended_key_usage;  // nullptr: none
  const char* subject_alt_name;    // nullptr: none
};

// Issues a certificate for key; issuer == nullptr makes it self-signed.
Result<Cert> Issue(EVP_PKEY* key, const Profile& p, X509* issuer, EVP_PKEY* issuer_key,
                   long serial) {
  Cert cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  X509* self = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(self, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(self), serial);
  // Starting an hour in the past tolerates a clock that runs slightly behind; the end is seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(self), -3600);
  X509_gmtime_adj(X509_getm_notAfter(self), 7 * 24 * 3600);
  // The key must be set before the extensions, as the subject key identifier is a hash of it.
  X509_set_pubkey(self, key);
  X509_NAME* name = X509_get_subject_name(self);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(p.common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, which works only because its subject name is
  // already filled in.
  X509* signer = issuer != nullptr ? issuer : self;
  X509_set_issuer_name(self, X509_get_subject_name(signer));
  // The chain stops at the first failure. The authority key identifier copies the issuer's subject
  // key identifier, so the issuer must already carry one; a self-signed certificate goes without.
  bool ok = AddExtension(self, signer, NID_basic_constraints, p.basic_constraints) &&
            AddExtension(self, signer, NID_key_usage, p.key_usage) &&
            AddExtension(self, signer, NID_subject_key_identifier, "hash") &&
            (issuer == nullptr ||
             AddExtension(self, signer, NID_authority_key_identifier, "keyid:always")) &&
            (p.extended_key_usage == nullptr ||
             AddExtension(self, signer, NID_ext_key_usage, p.extended_key_usage)) &&
            (p.subject_alt_name == nullptr ||
             AddExtension(self, signer, NID_subject_alt_name, p.subject_alt_name));
  if (!ok) return OpenSslError("certificate extension");
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, or 0 on failure.
  if (X509_sign(self, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return OpenSslError("X509_sign");
  }
  return cert;
}

// The PEM text of a certificate, or of a key when `cert` is null.
std::string PemText(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) throw std::runtime_error("openssl: BIO_new");
  // No cipher is given, so a key is written unencrypted.
  const bool ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) == 1
                                  : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  if (!ok) throw std::runtime_error(OpenSslError("PEM write").message());
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminator, so it is copied by length before
  // the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

constexpr const char* kCaBasicConstraints = "critical,CA:TRUE";
constexpr const char* kCaKeyUsage = "critical,keyCertSign,cRLSign";

// Writes the certificate if there is one, otherwise the key, unencrypted; an existing file is
// replaced.
Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) return Error("cannot write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(f.get(), cert) == 1
                : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return OpenSslError("PEM write " + path);
  return OkStatus();
}

}  // namespace

Result<TestPki> WriteTestPki(const std::string& dir, const char* ca_name) {
  Key ca_key = NewKey(), server_key = NewKey(), client_key = NewKey();
  if (!ca_key || !server_key || !client_key) return OpenSslError("EC key generation");

  // The authority comes first, since the two others need its certificate and key. Serials 1 to 3
  // keep the certificates of one authority distinct.
  Result<Cert> ca =
      Issue(ca_key.get(), {ca_name, kCaBasicConstraints, kCaKeyUsage, nullptr, nullptr}, nullptr,
            nullptr, 1);
  if (!ca) return ca.error();
  Result<Cert> server =
      Issue(server_key.get(),
            {"consul.test", "critical,CA:FALSE", "critical,digitalSignature,keyEncipherment",
             "serverAuth", "IP:127.0.0.1,DNS:localhost,DNS:consul.test"},
            ca->get(), ca_key.get(), 2);
  if (!server) return server.error();
  Result<Cert> client = Issue(client_key.get(),
                              {"norvane test client", "critical,CA:FALSE",
                               "critical,digitalSignature,keyEncipherment", "clientAuth", nullptr},
                              ca->get(), ca_key.get(), 3);
  if (!client) return client.error();

  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem", dir + "/client.pem",
              dir + "/client-key.pem"};
  // The braced list is complete before the loop starts, so all five writes are attempted even if
  // one fails, and the first error in this order is returned.
  for (Status s : {WritePem(pki.ca_file, ca->get(), nullptr),
                   WritePem(pki.server_cert_file, server->get(), nullptr),
                   WritePem(pki.server_key_file, nullptr, server_key.get()),
                   WritePem(pki.client_cert_file, client->get(), nullptr),
                   WritePem(pki.client_key_file, nullptr, client_key.get())}) {
    if (!s) return s.error();
  }
  return pki;
}

TestCertificate MakeSelfSignedCA(const std::string& common_name) {
  Key key = NewKey();
  if (!key) throw std::runtime_error(OpenSslError("EC key generation").message());
  Result<Cert> ca =
      Issue(key.get(), {common_name.c_str(), kCaBasicConstraints, kCaKeyUsage, nullptr, nullptr},
            nullptr, nullptr, 1);
  if (!ca) throw std::runtime_error(ca.error().message());
  return {PemText(ca->get(), nullptr), PemText(nullptr, key.get())};
}

Status WriteHashedCa(const std::string& ca_file, const std::string& dir) {
  std::unique_ptr<FILE, FileClose> in(std::fopen(ca_file.c_str(), "r"));
  if (!in) return Error("cannot read " + ca_file);
  Cert ca(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  if (!ca) return OpenSslError("PEM read " + ca_file);
  char name[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes: a hash of 1a2b gives
  // "00001a2b.0". The suffix is fixed, so a second authority with the same subject name replaces
  // the first one's file.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
  return WritePem(dir + "/" + name, ca.get(), nullptr);
}

}  // namespace norvane::testing
