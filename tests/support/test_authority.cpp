#include "support/test_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <stdexcept>

#include "common/fs.hpp"

namespace vornelith::testing {

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension: " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(EVP_PKEY* key, const std::string& common_name) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  keys_->cert = new_certificate(keys_->key, "Vornelith Test Authority");
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  ca_file_ = dir_.path() / "test-authority.pem";
  fs::atomic_write(ca_file_, pem_of(keys_->cert));
}

TestAuthority::~TestAuthority() = default;

TlsIdentity TestAuthority::issue(const std::vector<std::string>& names) const {
  if (names.empty()) throw std::runtime_error("a certificate names at least one host");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = new_certificate(key, names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& name : names) {
    in_addr addr{};
    san += san.empty() ? "" : ",";
    san += (::inet_pton(AF_INET, name.c_str(), &addr) == 1 ? "IP:" : "DNS:") + name;
  }
  add_extension(cert, keys_->cert, NID_subject_alt_name, san);
  add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, keys_->key, EVP_sha256());
  TlsIdentity identity{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

std::filesystem::path TestAuthority::bundle_with(const std::vector<std::filesystem::path>& others) const {
  std::string text = fs::read_file(ca_file_);
  for (const auto& other : others) text += fs::read_file(other);
  static std::atomic<int> count{0};
  auto file = dir_.path() / ("bundle-" + std::to_string(count++) + ".pem");
  fs::atomic_write(file, text);
  return file;
}

}  // namespace vornelith::testing
