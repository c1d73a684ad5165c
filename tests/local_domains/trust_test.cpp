// The trust checks and the privileged setup, with stand-in system programs (pkexec, systemctl,
// getcap, setcap) that record how they were called, anchors in a temporary directory, and the
// real certutil when it is installed.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "local_domains/ssl.hpp"
#include "local_domains/trust.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::local_domains::trust {
namespace {

namespace stdfs = std::filesystem;

// The local authority's key, as the certificate manager holds it.
EVP_PKEY* authority_key() {
  static const ssl::PkeyPtr key = ssl::generate_p256_key();
  return key.get();
}

// A CA certificate as the certificate manager makes one (of `key`, by default the authority's).
std::string ca_pem(EVP_PKEY* key = authority_key(), bool constrained = true) {
  auto cert = ssl::build_ca_certificate(key, constrained);
  return ssl::cert_pem(cert.get());
}

// The certificate file of the authority.
CaInstall authority(const stdfs::path& path) { return {path, authority_key()}; }

// The authority's certificate with one extension replaced by `value`, signed again by its key.
std::string reissued(int nid, const char* value) {
  auto cert = std::move(ssl::parse_cert_pems(ca_pem()).front());
  X509_EXTENSION_free(X509_delete_ext(cert.get(), X509_get_ext_by_NID(cert.get(), nid, -1)));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  EXPECT_TRUE(ext && X509_add_ext(cert.get(), ext, -1) == 1) << value;
  X509_EXTENSION_free(ext);
  EXPECT_GT(X509_sign(cert.get(), authority_key(), EVP_sha256()), 0);
  return ssl::cert_pem(cert.get());
}

// A stand-in program: a shell script at `path`.
stdfs::path program(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class TrustTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  TrustPaths saved;
  TrustPaths paths;
  void SetUp() override {
    paths = default_paths();
    paths.anchors = {
        {dir / "anchors1", "/usr/bin/trust", {"extract-compat"}},
        {dir / "anchors2", "/usr/bin/update-ca-trust", {"extract"}},
        {dir / "anchors3", "/usr/sbin/update-ca-certificates", {}},
    };
    paths.systemctl = program(dir, "systemctl", "echo 'systemd 252 (252.30-1)'").string();
    paths.getcap = {(dir / "bin/no-getcap").string()};
    paths.setcap = {program(dir, "setcap", "exit 0").string()};
    paths.certutil = {(dir / "bin/no-certutil").string()};
    paths.resolved_dropin = dir / "etc/resolved.conf.d/vornelith.conf";
    paths.dns_delegate = dir / "etc/dns-delegate.d/vornelith.dns-delegate";
    paths.executable = "/opt/it's here/vornelith";
    paths.pkexec = program(dir, "pkexec", "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"" +
                                              (dir / "pkexec.args").string() + "\"")
                       .string();
    saved = set_paths(paths);
  }
  void TearDown() override { set_paths(saved); }
  void apply() { set_paths(paths); }
};

TEST_F(TrustTest, SystemdVersionChoosesTheDelegateFile) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"systemd 258 (258.1)", true}, {"systemd 259", true}, {"systemd +258", true}, {"systemd 257 (257.9)", false},
      {"systemd", false},           {"systemd abc", false}, {"", false},
  };
  for (const auto& [line, delegate] : cases) {
    SCOPED_TRACE(line);
    paths.systemctl = program(dir, "systemctl", "echo '" + line + "'\necho 'second line 999'").string();
    apply();
    EXPECT_EQ(linux_supports_dns_delegate(), delegate);
    // Only the file that fits the version counts.
    dir.write("etc/resolved.conf.d/vornelith.conf", "x");
    EXPECT_EQ(is_dns_configured(), !delegate);
    stdfs::remove(paths.resolved_dropin);
  }
  paths.systemctl = program(dir, "systemctl", "echo 'systemd 999'; exit 1").string();
  apply();
  EXPECT_FALSE(linux_supports_dns_delegate());
}

TEST_F(TrustTest, ScriptSectionsInOrderWithQuotedPaths) {
  const std::string pem = ca_pem();
  auto ca = dir.write("it's/vornelith-ca.crt", pem);
  stdfs::create_directories(dir / "anchors2");
  apply();
  const std::string script = privileged_script(authority(ca), true, true);
  const std::string anchor = "'" + (dir / "anchors2").string() + "'";
  const std::string expected = "#!/bin/sh\nset -e\n"
                               "# --- CA Install ---\n"
                               "mkdir -p " + anchor + "\n"
                               "cat > " + anchor + "/vornelith-ca.crt << 'VORNELITH_CA_EOF'\n" + pem +
                               "VORNELITH_CA_EOF\n"
                               "chmod 644 " + anchor + "/vornelith-ca.crt\n"
                               "/usr/bin/update-ca-trust extract\n"
                               "# --- DNS Config ---\n"
                               "mkdir -p " + paths.resolved_dropin.parent_path().string() + "\n"
                               "cat > " + paths.resolved_dropin.string() + " << 'DNSEOF'\n"
                               "[Resolve]\nDNS=127.0.0.1:5453\nDomains=~vorn\nDNSEOF\n"
                               "rm -f " + paths.dns_delegate.string() + "\n"
                               "systemctl restart systemd-resolved\n"
                               "# --- Port Setup ---\n" + paths.setcap[0] +
                               " cap_net_bind_service=+ep '/opt/it'\\''s here/vornelith'\n";
  EXPECT_EQ(script, expected);

  // systemd 258: the delegate file, the drop-in removed. No anchor directory: the third layout.
  stdfs::remove(dir / "anchors2");
  paths.systemctl = program(dir, "systemctl", "echo 'systemd 258'").string();
  apply();
  const std::string newer = privileged_script(authority(ca), true, false);
  EXPECT_NE(newer.find("mkdir -p '" + (dir / "anchors3").string() + "'\n"), std::string::npos);
  EXPECT_NE(newer.find("/usr/sbin/update-ca-certificates \n"), std::string::npos);
  EXPECT_NE(newer.find("cat > " + paths.dns_delegate.string() + " << 'DNSEOF'\n[Delegate]\nDNS=127.0.0.1:5453\n"
                       "Domains=~vorn\nDefaultRoute=no\nDNSEOF\nrm -f " + paths.resolved_dropin.string() + "\n"),
            std::string::npos)
      << newer;
  EXPECT_EQ(newer.find("Port Setup"), std::string::npos);
}

TEST_F(TrustTest, ScriptRefusals) {
  apply();
  try {
    privileged_script(authority(dir / "missing.crt"), false, false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::NotFound);
    EXPECT_EQ(e.message(), "CA certificate not found: \"" + (dir / "missing.crt").string() + "\"");
  }
  // Anything but the one certificate of the authority is refused: no line of the file may end the
  // text the script carries or reach the shell, and no other certificate becomes a trust anchor.
  auto other_key = ssl::generate_p256_key();
  for (const std::string text : {std::string("CA"), ca_pem() + "VORNELITH_CA_EOF\ntouch /tmp/owned\n",
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                                 std::string(), ca_pem() + ca_pem(), ca_pem() + ca_pem(other_key.get()),
                                 ca_pem(other_key.get()), ca_pem(authority_key(), false),
                                 reissued(NID_basic_constraints, "critical,CA:FALSE"),
                                 reissued(NID_name_constraints, "critical,permitted;DNS:vorn,permitted;DNS:com"),
                                 reissued(NID_name_constraints, "permitted;DNS:vorn")}) {
    auto bad = dir.write("bad/vornelith-ca.crt", text);
    try {
      privileged_script(authority(bad), false, false);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Internal);
      EXPECT_EQ(e.message(), "Invalid CA certificate: \"" + bad.string() + "\"");
    }
  }
  paths.setcap = {(dir / "bin/none").string()};
  apply();
  try {
    privileged_script(std::nullopt, false, true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "setcap not found");
  }
}

// The certificate manager's own file and the key it holds: installed; its file read with another
// installation's key: refused.
TEST_F(TrustTest, TheManagersCertificateGoesWithItsKeyAlone) {
  apply();
  const ssl::CertificateManager manager(dir / "data");
  const ssl::CertificateManager other(dir / "other");
  const std::string script = privileged_script(CaInstall{manager.ca_cert_path(), manager.ca_key()}, false, false);
  EXPECT_NE(script.find(manager.ca_cert_pem()), std::string::npos);
  try {
    privileged_script(CaInstall{manager.ca_cert_path(), other.ca_key()}, false, false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Invalid CA certificate: \"" + manager.ca_cert_path().string() + "\"");
  }
}

TEST_F(TrustTest, SetupRunsTheScriptTextThroughPkexecAndTheShell) {
  auto ca = dir.write("ca/vornelith-ca.crt", ca_pem());
  apply();
  run_privileged_setup(authority(ca), false, true);
  const std::string args = fs::read_file(dir / "pkexec.args");
  const std::string script = privileged_script(authority(ca), false, true);
  EXPECT_EQ(args, "/bin/sh\n--\n-c\n--\n" + script + "\n--\n");

  // A cancelled dialog: pkexec's own message, nothing run.
  paths.pkexec = program(dir, "pkexec", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126")
                     .string();
  apply();
  try {
    run_privileged_setup(authority(ca), true, false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    EXPECT_EQ(e.message(), "Privileged setup failed: Error executing command as another user: Request dismissed\n");
  }
}

// The script run for real (a pkexec stand-in that runs it without raising privilege) into anchors
// under a temporary root: while the dialog is open the file in the data directory is replaced,
// and the anchor still receives the certificate the program read and checked.
TEST_F(TrustTest, TheScriptInstallsTheCheckedCertificateEvenWhenTheFileIsSwappedMeanwhile) {
  const std::string made = ca_pem();
  auto ca = dir.write("data/ca/vornelith-ca.crt", made);
  stdfs::create_directories(dir / "root/anchors");
  const auto update = program(dir, "update-anchors", "touch \"" + (dir / "updated").string() + "\"");
  paths.anchors = {{dir / "root/anchors", update.string(), {}}};
  paths.pkexec = program(dir, "pkexec",
                         "printf 'planted by another process\\n' > \"" + ca.string() + "\"\nexec \"$@\"")
                     .string();
  apply();
  run_privileged_setup(authority(ca), false, false);
  EXPECT_EQ(fs::read_file(ca), "planted by another process\n");
  EXPECT_EQ(fs::read_file(dir / "root/anchors/vornelith-ca.crt"), made);
  EXPECT_EQ(stdfs::status(dir / "root/anchors/vornelith-ca.crt").permissions() & stdfs::perms::all,
            stdfs::perms(0644));
  EXPECT_TRUE(stdfs::exists(dir / "updated"));
}

TEST_F(TrustTest, TrustedOnlyWhenAnAnchorHoldsTheSameCa) {
  auto ca = dir.write("ca/vornelith-ca.crt", "CA one");
  apply();
  EXPECT_FALSE(TrustStore::is_ca_trusted(ca));
  dir.write("anchors3/vornelith-ca.crt", "CA one");
  EXPECT_TRUE(TrustStore::is_ca_trusted(ca));
  // The CA made anew after trust was set up.
  fs::atomic_write(ca, "CA two");
  EXPECT_FALSE(TrustStore::is_ca_trusted(ca));
}

TEST_F(TrustTest, PortCapabilityFromGetcap) {
  paths.getcap = {(dir / "bin/missing").string(), program(dir, "getcap-empty", "exit 0").string(),
                  program(dir, "getcap", "echo \"$1 cap_net_bind_service=ep\"").string()};
  apply();
  EXPECT_TRUE(is_privileged_port_configured());
  paths.getcap = {program(dir, "getcap-empty", "exit 0").string()};
  apply();
  EXPECT_FALSE(is_privileged_port_configured());
}

TEST_F(TrustTest, NssDatabasesWithCert9OnlyAndNoDuplicates) {
  const stdfs::path certutil = "/usr/bin/certutil";
  if (!stdfs::exists(certutil)) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  auto make_db = [&](const stdfs::path& d) {
    stdfs::create_directories(d);
    ProcessOptions o;
    o.argv = {certutil.string(), "-N", "-d", "sql:" + d.string(), "--empty-password"};
    ASSERT_TRUE(run_process(o).success());
  };
  make_db(home / ".pki/nssdb");
  make_db(home / ".mozilla/firefox/abc.default");
  stdfs::create_directories(home / ".mozilla/firefox/no-db");
  paths.certutil = {certutil.string()};
  apply();
  // A real CA certificate.
  ProcessOptions gen;
  gen.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", (dir / "k.pem").string(), "-out", (dir / "ca.crt").string(), "-subj", "/CN=Vornelith Local CA",
              "-days", "1"};
  ASSERT_TRUE(run_process(gen).success());
  EXPECT_TRUE(install_ca_to_nss_databases(dir / "ca.crt"));
  EXPECT_TRUE(install_ca_to_nss_databases(dir / "ca.crt"));
  for (auto db : {home / ".pki/nssdb", home / ".mozilla/firefox/abc.default"}) {
    ProcessOptions list;
    list.argv = {certutil.string(), "-L", "-d", "sql:" + db.string()};
    auto out = run_process(list).out;
    size_t first = out.find(kNssNickname);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(kNssNickname, first + 1), std::string::npos) << out;
  }
  EXPECT_FALSE(stdfs::exists(home / ".mozilla/firefox/no-db/cert9.db"));
}

TEST_F(TrustTest, NssWithoutCertutilOnlyWarns) {
  apply();
  EXPECT_FALSE(find_certutil());
  EXPECT_FALSE(install_ca_to_nss_databases(dir / "ca.crt"));
}

}  // namespace
}  // namespace vornelith::local_domains::trust
