/*
 * Keeps a private certificate authority on disk and issues server certificates under it for names
 * below the local suffix. Construction loads the stored CA key, or makes a new key and
 * certificate; signing afterwards needs only that key and the fixed CA subject. Requested names
 * are checked first, the first one becomes the file stem, and a lock per stem covers looking up,
 * signing and writing. The lower functions throw runtime_error with OpenSSL's text, which the
 * manager turns into an Error that says which step failed.
 */
#include "local_domains/ssl.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "local_domains/local_domain.hpp"

namespace vornelith::local_domains::ssl {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ssl"); }

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure is not
// explained by leftovers of this one. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

[[noreturn]] void fail(std::string_view what) { throw std::runtime_error(openssl_error(what)); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so the text has to be copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

// First 20 bytes of SHA-256 over the uncompressed public point, top bit cleared: the same key
// always gives the same serial, different keys different ones.
void set_serial_from_key(X509* cert, EVP_PKEY* key) {
  // An uncompressed P-256 point takes 65 bytes, a marker byte and two 32-byte coordinates, and so
  // fits.
  unsigned char point[133];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &len) != 1) fail("public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, len, digest);
  // A serial must be positive and at most 20 bytes long. A first byte of 0xF3 would need a zero
  // byte before it in DER, making 21; cleared to 0x73 it does not.
  digest[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(digest, 20, nullptr);
  if (!bn) fail("serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial || X509_set_serialNumber(cert, serial) != 1) {
    // fail() throws and the pointer is a raw one, so it is freed first. The free accepts null,
    // which covers a failed conversion.
    ASN1_INTEGER_free(serial);
    fail("serial");
  }
  ASN1_INTEGER_free(serial);
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension as
// one a verifier must understand. The certificate is passed as subject because "hash" computes the
// key identifier from its public key. A null issuer will do for extensions that do not refer to
// the issuer.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(fmt::format("extension {}", value));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("extension");
}

// Both times count from now, and the lifetime runs from the shifted start. An offset of -3600 with
// a lifetime of 86400 gives a certificate valid since an hour ago and for 23 hours more.
void set_validity(X509* cert, std::chrono::seconds start_offset, std::chrono::seconds lifetime) {
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(start_offset.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>((start_offset + lifetime).count())))
    fail("validity");
}

std::string io_text(const std::exception& e) { return e.what(); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& n : names) parts.push_back("\"" + n + "\"");
  return "[" + fmt::format("{}", fmt::join(parts, ", ")) + "]";
}

// Has to run before leaf_name and sign_leaf: both use names.front(), which needs a non-empty list,
// and the accepted characters are fit for a file name and for OpenSSL's name list.
void check_names(const std::vector<std::string>& names) {
  if (names.empty()) throw Error::invalid_operation("No domains specified");
  for (const auto& name : names) {
    if (name.find('/') != std::string::npos || !is_ldh_name(name) || !is_under_local_suffix(name))
      throw Error::invalid_operation(fmt::format("Invalid domain name: {}", name));
  }
}

}  // namespace

// Serves as the subject of the CA certificate and as the issuer of each leaf the manager signs.
// The two must match for a chain to verify, so a change of this text would cut new leaves off from
// a CA certificate already stored.
X509NamePtr ca_subject() {
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>("Vornelith Local CA"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "O", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>("Vornelith"), -1, -1, 0) != 1)
    fail("CA name");
  return name;
}

PkeyPtr generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("P-256 key generation");
  return key;
}

X509Ptr build_ca_certificate(EVP_PKEY* key, bool constrain_to_vorn) {
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("certificate");
  set_serial_from_key(cert.get(), key);
  auto name = ca_subject();
  // Subject and issuer are the same name because the certificate is signed with its own key.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
    fail("CA name");
  set_validity(cert.get(), std::chrono::seconds{0}, kCaLifetime);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Permits only "vorn" and the names below it, so that a client that honours the constraint
  // rejects a leaf from this CA for any other host name.
  if (constrain_to_vorn) add_ext(cert.get(), cert.get(), NID_name_constraints, "critical,permitted;DNS:vorn");
  // Signing comes last because the signature covers all the fields set above. The call returns the
  // signature's size, and 0 on failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

// True only for a CA certificate that belongs to `key` and is limited to the local suffix by a
// critical constraint. X509_check_ca has other non-zero results for older or less explicit kinds
// of CA, so it is compared with 1.
bool is_local_authority(X509* cert, const EVP_PKEY* key) {
  if (!cert || !key || X509_check_ca(cert) != 1) return false;
  const EVP_PKEY* public_key = X509_get0_pubkey(cert);
  if (!public_key || EVP_PKEY_eq(public_key, key) != 1) return false;
  int critical = 0;
  // Null comes back when the extension is absent, and also when it is present more than once or
  // cannot be decoded. All of these end in false.
  auto* constraints = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &critical, nullptr));
  if (!constraints) return false;
  // The count of a missing list is -1, hence "<= 0" for the excluded names. There must be exactly
  // one permitted entry, as a second would open another name space.
  bool only_vorn = critical == 1 && sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees) <= 0 &&
                   sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees) == 1;
  if (only_vorn) {
    const GENERAL_SUBTREE* tree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, 0);
    only_vorn = tree->base && tree->base->type == GEN_DNS && !tree->minimum && !tree->maximum;
    if (only_vorn) {
      const ASN1_IA5STRING* dns = tree->base->d.dNSName;
      // The string's own length is used and not a terminator. The comparison is exact, so another
      // letter case or a leading dot does not match.
      only_vorn = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<size_t>(ASN1_STRING_length(dns))) == kLocalDomainSuffix;
    }
  }
  // `constraints` is owned here, and there is no return between its null check and this line that
  // could leak it.
  NAME_CONSTRAINTS_free(constraints);
  return only_vorn;
}

// Takes the issuer's name and key instead of its certificate, so the caller must see to it that
// both belong to the same CA.
X509Ptr sign_leaf(EVP_PKEY* leaf_key, const std::vector<std::string>& names, const X509_NAME* issuer,
                  EVP_PKEY* ca_key, std::chrono::seconds lifetime, std::chrono::seconds start_offset) {
  if (names.empty()) throw std::runtime_error("no names");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("certificate");
  set_serial_from_key(cert.get(), leaf_key);
  X509NamePtr subject(X509_NAME_new());
  if (!subject ||
      // A UTF8String given as such: a host name of up to 253 bytes is a valid first name, past
      // the 64 that a table-checked common name would take.
      X509_NAME_add_entry_by_txt(subject.get(), "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1)
    fail("subject");
  if (X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), issuer) != 1)
    fail("names");
  set_validity(cert.get(), start_offset, lifetime);
  if (X509_set_pubkey(cert.get(), leaf_key) != 1) fail("public key");
  // The first name is listed here too, although it is already the common name, because current
  // clients match host names against this list only. "app.vorn" and "api.vorn" give
  // "DNS:app.vorn,DNS:api.vorn". A comma begins a new entry, so the names must hold none, as
  // check_names ensures.
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  add_ext(cert.get(), nullptr, NID_subject_alt_name, san.c_str());
  add_ext(cert.get(), nullptr, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), nullptr, NID_ext_key_usage, "serverAuth");
  // Marks the certificate as unable to issue others.
  add_ext(cert.get(), nullptr, NID_basic_constraints, "critical,CA:FALSE");
  if (X509_sign(cert.get(), ca_key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM");
  return bio_text(bio.get());
}

// No cipher or passphrase is given, so the text is the plain private key. The manager writes it
// with mode 0600 for that reason.
std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("PEM");
  return bio_text(bio.get());
}

PkeyPtr parse_key_pem(std::string_view pem) {
  // The BIO reads straight from `pem` without a copy, so the text must stay in place until the key
  // is parsed.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) fail("no private key in PEM");
  return key;
}

// Returns the certificates in the order of the text, and an empty list if there are none. A
// damaged block throws instead of ending the list early.
std::vector<X509Ptr> parse_cert_pems(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("PEM");
  std::vector<X509Ptr> out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      // Only looks at the error, so that fail() can still report it. "No start line" after the
      // last block is how the PEM reader signals the end of the text, and it must be cleared so
      // that a later failure does not report it.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      fail("certificate PEM");
    }
    out.emplace_back(cert);
  }
  return out;
}

bool is_ldh_name(std::string_view name) {
  // A wildcard is accepted only as the whole first label and does not count towards the length.
  // "*.app.vorn" is checked as "app.vorn", and "a.*.vorn" fails at the star.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test also turns down "a..vorn", a leading dot and a trailing one.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_under_local_suffix(std::string_view name) {
  // The dot keeps out a name that merely ends in the same letters as the suffix. The suffix on its
  // own is accepted by the separate comparison below.
  const std::string dotted = "." + std::string(kLocalDomainSuffix);
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == kLocalDomainSuffix || lower.ends_with(dotted);
}

// "*.app.vorn" becomes "__app_vorn". A checked name cannot contain an underscore, so two different
// checked names never get the same stem.
std::string leaf_name(std::string_view first_name) {
  std::string out(first_name);
  for (char& c : out)
    if (c == '*' || c == '.') c = '_';
  return out;
}

CertificateManager::CertificateManager(const stdfs::path& base_dir)
    : ca_dir_(base_dir / "ca"), certs_dir_(base_dir / "certs") {
  try {
    fs::create_private_dirs(ca_dir_);
    fs::create_private_dirs(certs_dir_);
  } catch (const std::exception& e) {
    throw Error::io(io_text(e));
  }
  const auto cert_path = ca_dir_ / kCaCertFile;
  const auto key_path = ca_dir_ / kCaKeyFile;
  std::error_code ec;
  // Set before the branch because leaves need the issuer name whether the CA is loaded or new.
  ca_name_ = ca_subject();
  // Both files are needed to go on with an existing CA. If either is missing, a new key and
  // certificate are made below.
  if (stdfs::exists(cert_path, ec) && stdfs::exists(key_path, ec)) {
    std::string text;
    try {
      text = fs::read_file(key_path);
    } catch (const std::exception& e) {
      throw Error::io(io_text(e));
    }
    try {
      ca_key_ = parse_key_pem(text);
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("Failed to load CA key: {}", e.what()));
    }
    // The result is thrown away: the call shows that the loaded key can sign a CA certificate, and
    // a failure stops construction before any leaf is issued.
    try {
      // Signing needs only the subject and the key; the stored certificate stays what is trusted.
      (void)build_ca_certificate(ca_key_.get(), true);
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("Failed to recreate CA cert: {}", e.what()));
    }
    logger()->info("Loaded existing CA certificate");
    return;
  }
  try {
    ca_key_ = generate_p256_key();
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to generate CA key: {}", e.what()));
  }
  X509Ptr cert;
  try {
    cert = build_ca_certificate(ca_key_.get(), true);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to create CA cert: {}", e.what()));
  }
  try {
    // The certificate may be read by everyone, the key only by its owner. If a first start stops
    // between the two writes, the next finds no key and makes a new pair.
    fs::atomic_write(cert_path, cert_pem(cert.get()), 0644);
    fs::atomic_write(key_path, key_pem(ca_key_.get()), 0600);
  } catch (const std::exception& e) {
    throw Error::io(io_text(e));
  }
  logger()->info("Created new CA certificate at \"{}\"", cert_path.string());
}

std::string CertificateManager::ca_cert_pem() const {
  try {
    // Read from disk, not rebuilt from ca_key_, since a rebuilt certificate would carry other
    // dates and another signature than the one users have installed.
    return fs::read_file(ca_dir_ / kCaCertFile);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to read CA cert: {}", e.what()));
  }
}

std::string CertificateManager::ca_key_pem() const {
  try {
    return fs::read_file(ca_dir_ / kCaKeyFile);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to read CA key: {}", e.what()));
  }
}

bool CertificateManager::is_ca_installed() const {
  std::error_code ec;
  // Tells whether the certificate file exists in ca_dir_; the system's trust store is not asked.
  // An error while looking counts as no.
  return stdfs::exists(ca_dir_ / kCaCertFile, ec) && !ec;
}

// Gives one mutex per stem, created on first use. locks_mutex_ is held only for the lookup, so
// certificates for different names can be made at the same time.
std::shared_ptr<std::mutex> CertificateManager::name_lock(const std::string& name) const {
  std::lock_guard lock(locks_mutex_);
  auto& entry = locks_[name];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// The caller must hold the lock of `stem`, as the temporary and final file names both follow from
// it. Existing files for the stem are replaced.
GeneratedCertificate CertificateManager::issue_locked(const std::vector<std::string>& names,
                                                      const std::string& stem) const {
  if (!ca_name_) throw Error::internal("CA not initialized");
  if (!ca_key_) throw Error::internal("CA key not initialized");
  PkeyPtr key;
  try {
    key = generate_p256_key();
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to generate key: {}", e.what()));
  }
  GeneratedCertificate out;
  try {
    auto cert = sign_leaf(key.get(), names, ca_name_.get(), ca_key_.get());
    out.cert_pem = cert_pem(cert.get());
    out.key_pem = key_pem(key.get());
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to sign certificate: {}", e.what()));
  }
  out.cert_path = certs_dir_ / (stem + ".crt");
  out.key_path = certs_dir_ / (stem + ".key");
  try {
    // A 253-byte name leaves no room for the usual temporary suffix; the name's lock keeps two
    // writes of one file apart.
    const std::string temp = ".w-" + sha256_hex(stem).substr(0, 32);
    fs::atomic_write(out.cert_path, out.cert_pem, 0644, certs_dir_ / (temp + ".crt"));
    fs::atomic_write(out.key_path, out.key_pem, 0600, certs_dir_ / (temp + ".key"));
  } catch (const std::exception& e) {
    throw Error::io(io_text(e));
  }
  logger()->info("Generated certificate for {}", quoted_list(names));
  return out;
}

// Makes a new key and certificate even if a valid pair is stored; get_or_generate_certificate is
// the one that reuses.
GeneratedCertificate CertificateManager::generate_certificate(const std::vector<std::string>& names) const {
  check_names(names);
  const std::string stem = leaf_name(names.front());
  auto lock = name_lock(stem);
  // `lock` is declared before `hold`, so the mutex is released before this reference to it goes
  // away.
  std::lock_guard hold(*lock);
  return issue_locked(names, stem);
}

GeneratedCertificate CertificateManager::get_or_generate_certificate(const std::vector<std::string>& names) const {
  check_names(names);
  const std::string stem = leaf_name(names.front());
  auto lock = name_lock(stem);
  // Held from the lookup to the write, so of two callers asking for the same missing name one
  // issues and the other then finds the files.
  std::lock_guard hold(*lock);
  GeneratedCertificate stored;
  stored.cert_path = certs_dir_ / (stem + ".crt");
  stored.key_path = certs_dir_ / (stem + ".key");
  std::error_code ec;
  if (!stdfs::exists(stored.cert_path, ec) || !stdfs::exists(stored.key_path, ec)) return issue_locked(names, stem);
  try {
    stored.cert_pem = fs::read_file(stored.cert_path);
    stored.key_pem = fs::read_file(stored.key_path);
  } catch (const std::exception& e) {
    throw Error::io(io_text(e));
  }
  BioPtr bio(BIO_new_mem_buf(stored.cert_pem.data(), static_cast<int>(stored.cert_pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A stored file that cannot be read or parsed is reported as an error and is not quietly
  // replaced.
  if (!cert) throw Error::internal(fmt::format("Failed to parse X509: {}", openssl_error("no certificate")));
  const time_t now = time(nullptr);
  time_t margin = now + static_cast<time_t>(kRenewMargin.count());
  // X509_cmp_time gives -1 for a certificate time at or before the other time and 1 for a later
  // one. Were kRenewMargin 30 days, a certificate with 10 days left would give -1 for `lasting`
  // and be issued anew, and one with 40 days left would be returned.
  bool started = X509_cmp_time(X509_get0_notBefore(cert.get()), const_cast<time_t*>(&now)) <= 0;
  bool lasting = X509_cmp_time(X509_get0_notAfter(cert.get()), &margin) >= 0;
  if (started && lasting) return stored;
  return issue_locked(names, stem);
}

}  // namespace vornelith::local_domains::ssl
