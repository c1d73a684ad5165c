#pragma once
// A certificate authority of a test's own: its certificate in a PEM file (what SSL_CERT_FILE names
// for the code under test) and server identities it signs for the names a fake answers as
// ("gitlab.localhost", "127.0.0.1"). Every key is a fresh P-256 one; nothing outlives the test.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vornelith::testing {

// A server's certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate;
  std::string key;
};

class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A certificate for `names` (DNS names, or IPv4 addresses), signed by this authority.
  TlsIdentity issue(const std::vector<std::string>& names) const;
  // A PEM file holding this authority's certificate followed by the certificates of `others`.
  std::filesystem::path bundle_with(const std::vector<std::filesystem::path>& others) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  TempDir dir_;
  std::filesystem::path ca_file_;
};

}  // namespace vornelith::testing
