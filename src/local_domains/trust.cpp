#include "local_domains/trust.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/ssl.hpp"

namespace vornelith::local_domains::trust {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::trust"); }

std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}
TrustPaths& paths_storage() {
  static TrustPaths p = default_paths();
  return p;
}

bool present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec) && !ec;
}

std::optional<ProcessResult> run(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  try {
    return run_process(options);
  } catch (const SpawnError&) {
    return std::nullopt;
  }
}

std::string utf8_path(const stdfs::path& p) {
  if (!utf8::is_valid(p.native())) throw Error::internal("Path contains invalid UTF-8");
  return p.native();
}

stdfs::path current_exe(const TrustPaths& paths) {
  if (!paths.executable.empty()) return paths.executable;
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::internal(fmt::format("Failed to get current exe: {}", ec.message()));
  return exe;
}

const AnchorLayout& anchor_layout(const TrustPaths& paths) {
  for (const auto& layout : paths.anchors)
    if (present(layout.directory)) return layout;
  return paths.anchors.back();
}

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TrustPaths default_paths() {
  TrustPaths p;
  p.anchors = {
      {"/etc/ca-certificates/trust-source/anchors", "/usr/bin/trust", {"extract-compat"}},
      {"/etc/pki/ca-trust/source/anchors", "/usr/bin/update-ca-trust", {"extract"}},
      {"/usr/local/share/ca-certificates", "/usr/sbin/update-ca-certificates", {}},
  };
  return p;
}

TrustPaths set_paths(TrustPaths paths) {
  std::lock_guard lock(paths_mutex());
  return std::exchange(paths_storage(), std::move(paths));
}

TrustPaths current_paths() {
  std::lock_guard lock(paths_mutex());
  return paths_storage();
}

bool TrustStore::is_ca_trusted(const stdfs::path& ca_path) {
  const auto paths = current_paths();
  std::string ours;
  try {
    ours = fs::read_file(ca_path);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& layout : paths.anchors) {
    const auto anchor = layout.directory / kAnchorFileName;
    if (!present(anchor)) continue;
    try {
      if (fs::read_file(anchor) == ours) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

bool linux_supports_dns_delegate() {
  auto result = run({current_paths().systemctl, "--version"});
  if (!result || !result->success()) return false;
  std::string text = utf8::to_valid(result->out);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  if (words.size() < 2) return false;
  std::string_view word = words[1];
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 10) return false;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= 0xFFFFFFFFu && value >= 258;
}

bool is_dns_configured() {
  const auto paths = current_paths();
  return linux_supports_dns_delegate() ? present(paths.dns_delegate) : present(paths.resolved_dropin);
}

bool is_privileged_port_configured() {
  const auto paths = current_paths();
  const auto exe = current_exe(paths);
  for (const auto& getcap : paths.getcap) {
    if (!present(getcap)) continue;
    auto result = run({getcap, utf8_path(exe)});
    if (result && utf8::to_valid(result->out).find("cap_net_bind_service") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> find_certutil() {
  for (const auto& candidate : current_paths().certutil)
    if (present(candidate)) return candidate;
  return std::nullopt;
}

bool install_ca_to_nss_databases(const stdfs::path& ca_path) {
  auto certutil = find_certutil();
  if (!certutil) {
    logger()->warn("certutil not found; Chromium/Firefox may not trust the CA. Install the 'nss' package.");
    return false;
  }
  if (!utf8::is_valid(ca_path.native())) return true;
  std::vector<stdfs::path> databases;
  if (const char* home = std::getenv("HOME")) {
    const stdfs::path h(home);
    if (present(h / ".pki/nssdb/cert9.db")) databases.push_back(h / ".pki/nssdb");
    std::error_code ec;
    const auto firefox = h / ".mozilla/firefox";
    if (stdfs::is_directory(firefox, ec)) {
      for (stdfs::directory_iterator it(firefox, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_directory(dec) && present(it->path() / "cert9.db")) databases.push_back(it->path());
      }
    }
  }
  int installed = 0;
  for (const auto& db : databases) {
    const std::string arg = "sql:" + db.string();
    run({*certutil, "-d", arg, "-D", "-n", kNssNickname});
    auto added = run({*certutil, "-d", arg, "-A", "-t", "C,,", "-n", kNssNickname, "-i", ca_path.string()});
    if (!added) {
      logger()->warn("Failed to run certutil for {}: {}", db.string(), "could not start");
    } else if (added->exit_code != 0) {
      logger()->warn("Failed to install CA to NSS database {}: {}", db.string(), utf8::to_valid(added->err));
    } else {
      logger()->info("Installed CA to NSS database: {}", db.string());
      ++installed;
    }
  }
  if (installed > 0) logger()->info("Installed CA to {} NSS database(s)", installed);
  return true;
}

namespace {

constexpr const char* kCaDelimiter = "VORNELITH_CA_EOF";

bool is_pem_certificate_line(std::string_view line) {
  if (line == "-----BEGIN CERTIFICATE-----" || line == "-----END CERTIFICATE-----") return true;
  if (line.empty()) return false;
  for (char c : line) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (!base64) return false;
  }
  return true;
}

// The CA file's text when it is one PEM certificate and nothing else (so no line of it can end the
// here-document or mean anything to the shell), the local authority of `key` (so a file swapped
// or extended before this read makes no other certificate a system trust anchor), ending in a
// newline; else internal "Invalid CA certificate: {path}".
std::string checked_certificate_text(const stdfs::path& ca_path, const EVP_PKEY* key) {
  std::string text;
  try {
    text = fs::read_file(ca_path);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to read CA cert: {}", e.what()));
  }
  const auto invalid = [&] {
    return Error::internal(fmt::format("Invalid CA certificate: {}", debug_quoted(ca_path.string())));
  };
  if (text.empty()) throw invalid();
  if (text.back() != '\n') text += '\n';
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_pem_certificate_line(line)) throw invalid();
    start = end + 1;
  }
  std::vector<ssl::X509Ptr> certificates;
  try {
    certificates = ssl::parse_cert_pems(text);
  } catch (const std::runtime_error&) {
    throw invalid();
  }
  if (certificates.size() != 1 || !ssl::is_local_authority(certificates.front().get(), key)) throw invalid();
  return text;
}

}  // namespace

std::string privileged_script(const std::optional<CaInstall>& ca, bool dns, bool port) {
  const auto paths = current_paths();
  std::string script = "#!/bin/sh\nset -e\n";
  if (ca) {
    const stdfs::path& ca_path = ca->path;
    if (!present(ca_path)) throw Error::not_found(fmt::format("CA certificate not found: {}", debug_quoted(ca_path.string())));
    utf8_path(ca_path);
    // The certificate travels inside the script: root installs these bytes, read and checked
    // here, not whatever lies at the user-writable path once the dialog has been answered.
    const std::string pem = checked_certificate_text(ca_path, ca->key);
    const auto& layout = anchor_layout(paths);
    const std::string dir = shell_quote(utf8_path(layout.directory));
    script += "# --- CA Install ---\n";
    script += "mkdir -p " + dir + "\n";
    script += "cat > " + dir + "/" + kAnchorFileName + " << '" + kCaDelimiter + "'\n" + pem + kCaDelimiter + "\n";
    script += "chmod 644 " + dir + "/" + kAnchorFileName + "\n";
    std::string update = layout.update_program + " ";
    for (size_t i = 0; i < layout.update_args.size(); ++i) update += (i ? " " : "") + layout.update_args[i];
    script += update + "\n";
  }
  if (dns) {
    const std::string server = fmt::format("DNS=127.0.0.1:{}", kDnsPort);
    script += "# --- DNS Config ---\n";
    if (linux_supports_dns_delegate()) {
      script += "mkdir -p " + paths.dns_delegate.parent_path().string() + "\n";
      script += "cat > " + paths.dns_delegate.string() + " << 'DNSEOF'\n";
      script += "[Delegate]\n" + server + "\nDomains=~vorn\nDefaultRoute=no\nDNSEOF\n";
      script += "rm -f " + paths.resolved_dropin.string() + "\n";
    } else {
      script += "mkdir -p " + paths.resolved_dropin.parent_path().string() + "\n";
      script += "cat > " + paths.resolved_dropin.string() + " << 'DNSEOF'\n";
      script += "[Resolve]\n" + server + "\nDomains=~vorn\nDNSEOF\n";
      script += "rm -f " + paths.dns_delegate.string() + "\n";
    }
    script += "systemctl restart systemd-resolved\n";
  }
  if (port) {
    const std::string exe = shell_quote(utf8_path(current_exe(paths)));
    std::optional<std::string> setcap;
    for (const auto& candidate : paths.setcap)
      if (!setcap && present(candidate)) setcap = candidate;
    if (!setcap) throw Error::internal("setcap not found");
    script += "# --- Port Setup ---\n";
    script += *setcap + " cap_net_bind_service=+ep " + exe + "\n";
  }
  return script;
}

void run_privileged_setup(const std::optional<CaInstall>& ca, bool dns, bool port) {
  const std::string script = privileged_script(ca, dns, port);
  const auto paths = current_paths();
  ProcessOptions options;
  options.argv = {paths.pkexec, paths.shell, "-c", script};
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const SpawnError& e) {
    throw Error::internal(fmt::format("Failed to run privileged setup: {}", e.what()));
  }
  if (!result.success()) throw Error::internal(fmt::format("Privileged setup failed: {}", utf8::to_valid(result.err)));
  logger()->info("Completed batched privileged setup (Linux)");
  if (ca) install_ca_to_nss_databases(ca->path);
}

}  // namespace vornelith::local_domains::trust
