#pragma once
// The local certificate authority of the development domains: one self-signed ECDSA P-256 CA per
// installation, kept as two PEM files under the data directory's "ca", and the leaf certificates
// it signs, for `generate_certificate` (files under "certs") and for the reverse proxy (in
// memory). A CA made here carries a critical Name Constraints extension permitting only DNS
// names under "vorn", so the machine-wide trust it is given covers nothing else; a CA stored by
// an older build loads as it is.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/codec.hpp"

namespace vornelith::local_domains::ssl {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

inline constexpr const char* kCaCertFile = "vornelith-ca.crt";
inline constexpr const char* kCaKeyFile = "vornelith-ca.key";
inline constexpr std::chrono::seconds kLeafLifetime{31'536'000};
inline constexpr std::chrono::seconds kCaLifetime{315'360'000};
inline constexpr std::chrono::seconds kRenewMargin{2'592'000};

// The CA's subject: CN "Vornelith Local CA", O "Vornelith" (UTF8String each).
X509NamePtr ca_subject();
PkeyPtr generate_p256_key();  // throws std::runtime_error with OpenSSL's text
// The CA profile self-signed with `key`, notBefore now; with the name constraint when asked.
X509Ptr build_ca_certificate(EVP_PKEY* key, bool constrain_to_vorn);
// A leaf for `names` (CN the first, every name a DNS SAN in order), signed by `issuer` with
// `ca_key`, valid from now + `start_offset` for `lifetime`. Throws std::runtime_error.
X509Ptr sign_leaf(EVP_PKEY* leaf_key, const std::vector<std::string>& names, const X509_NAME* issuer,
                  EVP_PKEY* ca_key, std::chrono::seconds lifetime = kLeafLifetime,
                  std::chrono::seconds start_offset = std::chrono::seconds{0});

std::string cert_pem(X509* cert);
std::string key_pem(EVP_PKEY* key);  // PKCS#8
PkeyPtr parse_key_pem(std::string_view pem);    // throws std::runtime_error
std::vector<X509Ptr> parse_cert_pems(std::string_view pem);  // every block; throws on a bad one
// Whether `cert` is the local authority of `key`: a CA (basic constraints CA:TRUE) whose public
// key is `key`'s and which carries the critical name constraint permitting DNS names under "vorn"
// alone, as build_ca_certificate makes it. The machine trusts what passes for everything under
// the suffix, so nothing else may pass.
bool is_local_authority(X509* cert, const EVP_PKEY* key);

// Each label of `name` is 1 to 63 letters, digits or "-" (no leading or trailing "-"), 253 bytes
// in all; a leading "*." is allowed.
bool is_ldh_name(std::string_view name);
// The name is "vorn" or ends with ".vorn".
bool is_under_local_suffix(std::string_view name);

struct GeneratedCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
};

struct CertificateInfo {
  std::vector<std::string> domains;
  std::string cert_path;
  std::string key_path;

  static constexpr std::string_view kRecordName = "CertificateInfo";
  static constexpr auto fields() {
    using codec::field;
    using R = CertificateInfo;
    return codec::field_list(field("domains", &R::domains), field("cert_path", &R::cert_path),
                           field("key_path", &R::key_path));
  }
};

class CertificateManager {
 public:
  // Creates <base>/ca and <base>/certs (0700), loads the CA key when both CA files exist (the
  // certificate file is not read) or makes a new CA and writes both files. Throws Error: io for
  // directories and files, internal "Failed to load CA key: {}" for a key that does not parse.
  explicit CertificateManager(const std::filesystem::path& base_dir);

  const std::filesystem::path& ca_dir() const { return ca_dir_; }
  const std::filesystem::path& certs_dir() const { return certs_dir_; }
  std::filesystem::path ca_cert_path() const { return ca_dir_ / kCaCertFile; }

  // Whole file texts; internal "Failed to read CA cert: {}" / "Failed to read CA key: {}".
  std::string ca_cert_pem() const;
  std::string ca_key_pem() const;
  bool is_ca_installed() const;
  // The authority's key as loaded or made at construction (what the certificate file must match).
  const EVP_PKEY* ca_key() const { return ca_key_.get(); }

  // Issues a new leaf for `names` and writes its two files (named after the first name with "*"
  // and "." made "_"). Refuses an empty list ("No domains specified") and any name that is not
  // LDH, holds "/" or lies outside "vorn" ("Invalid domain name: {}"), both invalid_operation.
  GeneratedCertificate generate_certificate(const std::vector<std::string>& names) const;
  // The stored leaf of the first name while it is valid now and for 30 more days, else a new one.
  GeneratedCertificate get_or_generate_certificate(const std::vector<std::string>& names) const;

 private:
  std::shared_ptr<std::mutex> name_lock(const std::string& leaf_name) const;
  GeneratedCertificate issue_locked(const std::vector<std::string>& names, const std::string& leaf_name) const;

  std::filesystem::path ca_dir_;
  std::filesystem::path certs_dir_;
  PkeyPtr ca_key_;
  X509NamePtr ca_name_;
  mutable std::mutex locks_mutex_;
  mutable std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The leaf file stem of a first name: "*.shop.vorn" -> "__shop_vorn".
std::string leaf_name(std::string_view first_name);

}  // namespace vornelith::local_domains::ssl
