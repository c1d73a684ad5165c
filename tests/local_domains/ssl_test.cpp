// The local certificate authority on a real data directory: the CA profile, what a restart keeps,
// broken key files, leaf files, their reuse and renewal, and the names it refuses.

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "local_domains/ssl.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::local_domains::ssl {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

X509Ptr read_cert(const stdfs::path& p) {
  auto certs = parse_cert_pems(fs::read_file(p));
  EXPECT_FALSE(certs.empty());
  return certs.empty() ? nullptr : std::move(certs.front());
}

std::vector<std::string> dns_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)), ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string entry(X509_NAME* name, int nid, int* type = nullptr) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  if (type) *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Whether `leaf` chains to `ca` for TLS servers, name constraints included.
bool verifies(X509* leaf, X509* ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

long days_left(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
  return days;
}

TEST(CertificateAuthority, FirstStartMakesAConstrainedCaWithPrivateFiles) {
  testing::TempDir base;
  CertificateManager manager(base.path());
  EXPECT_EQ(mode_of(base / "ca"), 0700u);
  EXPECT_EQ(mode_of(base / "certs"), 0700u);
  EXPECT_EQ(mode_of(base / "ca/vornelith-ca.key"), 0600u);
  EXPECT_TRUE(manager.is_ca_installed());

  auto ca = read_cert(manager.ca_cert_path());
  ASSERT_TRUE(ca);
  int cn_type = 0, o_type = 0;
  EXPECT_EQ(entry(X509_get_subject_name(ca.get()), NID_commonName, &cn_type), "Vornelith Local CA");
  EXPECT_EQ(entry(X509_get_subject_name(ca.get()), NID_organizationName, &o_type), "Vornelith");
  EXPECT_EQ(cn_type, V_ASN1_UTF8STRING);
  EXPECT_EQ(o_type, V_ASN1_UTF8STRING);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(ca.get())), 2);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_NEAR(days_left(ca.get()), 3650, 1);

  // Critical, permitting DNS names under vorn only.
  int critical = -1;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
  ASSERT_TRUE(nc);
  EXPECT_EQ(critical, 1);
  ASSERT_EQ(sk_GENERAL_SUBTREE_num(nc->permittedSubtrees), 1);
  const GENERAL_NAME* permitted = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, 0)->base;
  EXPECT_EQ(permitted->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(permitted->d.dNSName))), "vorn");
  NAME_CONSTRAINTS_free(nc);

  // The serial: SHA-256 of the uncompressed public point, 20 bytes, top bit cleared.
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(ca.get()), "encoded-pub-key", point, sizeof point, &len), 1);
  unsigned char digest[32];
  SHA256(point, len, digest);
  digest[0] &= 0x7F;
  BIGNUM* expected = BN_bin2bn(digest, 20, nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca.get()), nullptr);
  EXPECT_EQ(BN_cmp(expected, serial), 0);
  BN_free(expected);
  BN_free(serial);

  // The constraint holds: a leaf for a name elsewhere, signed with this CA's key, does not verify.
  auto ca_key = parse_key_pem(manager.ca_key_pem());
  auto key = generate_p256_key();
  auto inside = sign_leaf(key.get(), {"app.shop.vorn"}, X509_get_subject_name(ca.get()), ca_key.get());
  auto outside = sign_leaf(key.get(), {"example.com"}, X509_get_subject_name(ca.get()), ca_key.get());
  EXPECT_TRUE(verifies(inside.get(), ca.get()));
  EXPECT_FALSE(verifies(outside.get(), ca.get()));
}

TEST(CertificateAuthority, ARestartKeepsTheCaAndItsLeavesVerify) {
  testing::TempDir base;
  std::string cert_text;
  {
    CertificateManager first(base.path());
    cert_text = first.ca_cert_pem();
  }
  // A damaged certificate file goes unnoticed: only the key is read.
  CertificateManager second(base.path());
  EXPECT_EQ(second.ca_cert_pem(), cert_text);
  auto leaf = second.generate_certificate({"app.shop.vorn"});
  auto ca = parse_cert_pems(cert_text);
  EXPECT_TRUE(verifies(parse_cert_pems(leaf.cert_pem).front().get(), ca.front().get()));
}

TEST(CertificateAuthority, BrokenOrMissingCaFiles) {
  {
    testing::TempDir base;
    base.write("ca/vornelith-ca.crt", "x");
    base.write("ca/vornelith-ca.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    try {
      CertificateManager manager(base.path());
      ADD_FAILURE() << "loaded a corrupt key";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Internal);
      EXPECT_TRUE(e.message().starts_with("Failed to load CA key: ")) << e.message();
    }
  }
  {
    testing::TempDir base;
    base.write("ca/vornelith-ca.crt", "x");
    stdfs::create_directories(base / "ca/vornelith-ca.key");
    try {
      CertificateManager manager(base.path());
      ADD_FAILURE() << "read a directory as the key";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Io);
    }
  }
  {
    // Only the certificate: a new CA replaces it.
    testing::TempDir base;
    base.write("ca/vornelith-ca.crt", "stale");
    CertificateManager manager(base.path());
    EXPECT_NE(manager.ca_cert_pem(), "stale");
    EXPECT_EQ(mode_of(base / "ca/vornelith-ca.key"), 0600u);
  }
}

TEST(LeafCertificates, FilesNamesAndProfile) {
  testing::TempDir base;
  CertificateManager manager(base.path());
  auto made = manager.get_or_generate_certificate({"*.shop.vorn", "shop.vorn"});
  EXPECT_EQ(made.cert_path, base / "certs/__shop_vorn.crt");
  EXPECT_EQ(made.key_path, base / "certs/__shop_vorn.key");
  EXPECT_EQ(mode_of(made.key_path), 0600u);
  EXPECT_EQ(fs::read_file(made.cert_path), made.cert_pem);
  auto leaf = read_cert(made.cert_path);
  EXPECT_EQ(entry(X509_get_subject_name(leaf.get()), NID_commonName), "*.shop.vorn");
  EXPECT_EQ(dns_names(leaf.get()), (std::vector<std::string>{"*.shop.vorn", "shop.vorn"}));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER);
  EXPECT_NEAR(days_left(leaf.get()), 365, 1);
  // The key file holds the certificate's own key.
  auto key = parse_key_pem(made.key_pem);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
}

TEST(LeafCertificates, ReusedWhileValidFor30MoreDays) {
  struct Case {
    std::chrono::seconds left;
    bool reused;
  };
  for (auto [left, reused] : {Case{31 * 24h, true}, Case{29 * 24h, false}}) {
    SCOPED_TRACE(left.count());
    testing::TempDir base;
    CertificateManager manager(base.path());
    auto ca_key = parse_key_pem(manager.ca_key_pem());
    auto key = generate_p256_key();
    auto stored = sign_leaf(key.get(), {"app.vorn"}, ca_subject().get(), ca_key.get(), left + 1h, -1h);
    fs::atomic_write(base / "certs/app_vorn.crt", cert_pem(stored.get()));
    fs::atomic_write(base / "certs/app_vorn.key", key_pem(key.get()));
    // A different second name is not compared with the stored certificate.
    auto got = manager.get_or_generate_certificate({"app.vorn", "other.vorn"});
    EXPECT_EQ(got.cert_pem == cert_pem(stored.get()), reused);
    EXPECT_EQ(got.key_pem == key_pem(key.get()), reused);
  }
}

TEST(LeafCertificates, RefusedNames) {
  testing::TempDir base;
  CertificateManager manager(base.path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "No domains specified"},
      {{"a/b"}, "Invalid domain name: a/b"},
      {{"ex.com"}, "Invalid domain name: ex.com"},
      {{"app.vorn", "ex.com"}, "Invalid domain name: ex.com"},
      {{"bad_name.vorn"}, "Invalid domain name: bad_name.vorn"},
      {{"-x.vorn"}, "Invalid domain name: -x.vorn"},
      {{std::string(64, 'a') + ".vorn"}, "Invalid domain name: " + std::string(64, 'a') + ".vorn"},
      {{"caf\xc3\xa9.vorn"}, "Invalid domain name: caf\xc3\xa9.vorn"},
      {{"a..vorn"}, "Invalid domain name: a..vorn"},
  };
  for (const auto& [names, message] : cases) {
    SCOPED_TRACE(message);
    try {
      manager.get_or_generate_certificate(names);
      ADD_FAILURE() << "issued";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
      EXPECT_EQ(e.message(), message);
    }
  }
  EXPECT_TRUE(stdfs::is_empty(base / "certs"));
  // 253 bytes in all is the most; a label of 63 is fine.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(56, 'd') + ".vorn";
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(is_ldh_name(longest));
  EXPECT_FALSE(is_ldh_name("e" + longest));
  EXPECT_THROW(manager.generate_certificate({"e" + longest}), Error);
  // The longest name whose leaf file the file system can hold (255 bytes with ".crt"); its
  // common name is past the 64 bytes of a checked one.
  auto made = manager.generate_certificate({longest.substr(2)});
  EXPECT_EQ(entry(X509_get_subject_name(read_cert(made.cert_path).get()), NID_commonName), longest.substr(2));
}

}  // namespace
}  // namespace vornelith::local_domains::ssl
