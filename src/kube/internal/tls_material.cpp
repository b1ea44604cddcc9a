/*
 * Parses the PEM strings of a RestConfig with OpenSSL and reports the first problem as a fixed
 * text. Check does the work and may return at several points; CheckTLSMaterial wraps it so that
 * each of those paths ends in the same cleanup of OpenSSL's error queue. The parsed objects are
 * freed on return and the config is left as it was.
 */
#include "kube/internal/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace norvane::kube::internal {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string's own bytes without copying them, so `pem` must outlive it.
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Text before the first certificate is skipped, and later certificates are not parsed. The result
// is null when no certificate can be read.
X509Ptr FirstCertificate(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

Status Check(const RestConfig& config) {
  if (config.Insecure && !config.CAData.empty()) {
    return Error("specifying a root certificates file with the insecure flag is not allowed");
  }
  if (!config.CAData.empty() && !FirstCertificate(config.CAData)) {
    return Error("unable to load root certificates: no PEM certificate found");
  }
  // Without a client certificate there is nothing to pair, and KeyData is not looked at.
  if (config.CertData.empty()) return OkStatus();
  X509Ptr cert = FirstCertificate(config.CertData);
  if (!cert) return Error("unable to load client certificate: no PEM certificate found");
  BioPtr bio = MemoryBio(config.KeyData);
  // A null passphrase callback with no user data fails on an encrypted key instead of
  // prompting on the terminal.
  KeyPtr key(PEM_read_bio_PrivateKey(
                 bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
             &EVP_PKEY_free);
  if (!key) return Error("unable to load client key: no unencrypted PEM private key found");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error("client certificate and client key do not match");
  }
  return OkStatus();
}

}  // namespace

Status CheckTLSMaterial(const RestConfig& config) {
  Status status = Check(config);
  ERR_clear_error();  // the queue is per thread; leave nothing for the next OpenSSL user
  return status;
}

}  // namespace norvane::kube::internal
