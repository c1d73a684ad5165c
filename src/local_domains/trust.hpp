#pragma once
// What the operating system must do for the development domains, and the one privileged step
// that does it: trust the local CA (a system trust anchor, and the user's NSS databases through
// certutil), send names under the suffix to the local DNS server (systemd-resolved), and let the
// executable bind port 443 (cap_net_bind_service). Every call runs programs and waits for them on
// the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace vornelith::local_domains::trust {

struct AnchorLayout {
  std::filesystem::path directory;
  std::string update_program;
  std::vector<std::string> update_args;
};

// The fixed programs and system places; tests replace them with their own.
struct TrustPaths {
  std::vector<AnchorLayout> anchors;  // tried in order; the last is used when none exists
  std::string pkexec = "/usr/bin/pkexec";
  std::string shell = "/bin/sh";
  std::string systemctl = "systemctl";
  std::vector<std::string> getcap = {"/usr/bin/getcap", "/usr/sbin/getcap", "/sbin/getcap"};
  std::vector<std::string> setcap = {"/usr/bin/setcap", "/usr/sbin/setcap", "/sbin/setcap"};
  std::vector<std::string> certutil = {"/usr/bin/certutil", "/usr/local/bin/certutil", "/opt/homebrew/bin/certutil"};
  std::filesystem::path resolved_dropin = "/etc/systemd/resolved.conf.d/vornelith.conf";
  std::filesystem::path dns_delegate = "/etc/systemd/dns-delegate.d/vornelith.dns-delegate";
  // The executable whose capability is checked and set; empty: /proc/self/exe.
  std::filesystem::path executable;
};
TrustPaths default_paths();
// Replaces the places every later call uses (tests only); returns the previous ones.
TrustPaths set_paths(TrustPaths paths);
TrustPaths current_paths();

inline constexpr const char* kAnchorFileName = "vornelith-ca.crt";
inline constexpr const char* kNssNickname = "Vornelith Local CA";

struct TrustStore {
  // A trust anchor holds exactly the bytes of `ca_path`: a CA made anew after trust was set up
  // reads untrusted, so the setup installs it again.
  static bool is_ca_trusted(const std::filesystem::path& ca_path);
};

// The first line of `systemctl --version` names systemd 258 or later.
bool linux_supports_dns_delegate();
bool is_dns_configured();
// Throws internal "Failed to get current exe: {}".
bool is_privileged_port_configured();
std::optional<std::string> find_certutil();
// Adds the CA to the user's Chromium and Firefox NSS databases (only those with a cert9.db),
// replacing an older entry; whether certutil was found.
bool install_ca_to_nss_databases(const std::filesystem::path& ca_path);

// The local authority to install: its certificate file and the key the program holds for it in
// memory (the file counts only as that authority's certificate: ssl::is_local_authority).
struct CaInstall {
  std::filesystem::path path;
  const EVP_PKEY* key = nullptr;
};

// The root script for the sections asked for. The CA file is read here, once, and its text (one
// PEM certificate, the authority of `ca->key`, and nothing else) is written into the anchor by the
// script itself, so root installs exactly the certificate checked here whatever happens to the
// file meanwhile. Throws not_found "CA certificate not found: {}", internal "Invalid CA
// certificate: {}" / "setcap not found" / "Failed to get current exe: {}" / "Path contains invalid
// UTF-8".
std::string privileged_script(const std::optional<CaInstall>& ca, bool dns, bool port);
// Runs the script as `pkexec /bin/sh -c <script>` (nothing on disk for another process to swap
// while the dialog is open). Throws internal "Privileged setup failed: {}" with pkexec's error
// output, or "Failed to run privileged setup: {}" when it cannot start.
void run_privileged_setup(const std::optional<CaInstall>& ca, bool dns, bool port);

}  // namespace vornelith::local_domains::trust
