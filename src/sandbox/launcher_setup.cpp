#include "sandbox/launcher_setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"

namespace vornelith::sandbox::setup {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kProfileDelimiter = "VORNELITH_APPARMOR_PROFILE";

std::string quoted(const stdfs::path& p) { return shell_quote(p.string()); }

// Owned by `owner` and writable by nobody else.
bool held_by(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & 022) == 0; }

// The file's bytes, read through a descriptor that follows no link (a FIFO does not block its
// open and is refused); none when it cannot be read.
std::optional<std::string> read_bytes(const stdfs::path& file, std::optional<uid_t> owner = std::nullopt) {
  fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (owner && !held_by(st, *owner)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool installed_anything(const SetupPaths& paths) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(paths.installed_launcher, ec)) ||
         stdfs::exists(stdfs::symlink_status(paths.apparmor_profile, ec));
}

}  // namespace

std::string_view state_name(SetupState state) {
  switch (state) {
    case SetupState::NotNeeded: return "not_needed";
    case SetupState::Needed: return "needed";
    case SetupState::Installed: return "installed";
    case SetupState::Outdated: return "outdated";
  }
  return "not_needed";
}

std::string apparmor_profile_text(const stdfs::path& launcher) {
  // Unconfined as any program is: the one right it gains is to make user namespaces.
  return fmt::format(
      "# The sandbox launcher of Vornelith, installed by its sandbox set-up: allowed to make user\n"
      "# namespaces, and nothing beyond what an unconfined program has.\n"
      "abi <abi/4.0>,\n"
      "include <tunables/global>\n"
      "\n"
      "profile vornelith-sandbox {} flags=(unconfined) {{\n"
      "  userns,\n"
      "}}\n",
      launcher.string());
}

bool apparmor_restricts(const SetupPaths& paths) {
  auto text = read_bytes(paths.apparmor_restrict_file);
  return text && !text->empty() && (*text)[0] == '1';
}

namespace {

std::mutex& build_hash_mutex() {
  static std::mutex m;
  return m;
}
std::string& build_hash() {
  static std::string h;
  return h;
}

}  // namespace

void set_build_launcher_sha256(std::string sha256) {
  std::lock_guard lock(build_hash_mutex());
  build_hash() = std::move(sha256);
}

std::string build_launcher_sha256() {
  std::lock_guard lock(build_hash_mutex());
  return build_hash();
}

std::string launcher_mismatch(const SetupPaths& paths, const stdfs::path& bundled, std::string_view actual) {
  if (paths.launcher_sha256.empty())
    return fmt::format("Refused the sandbox launcher {}: this program records no SHA-256 of the launcher it was built "
                       "with",
                       bundled.string());
  return fmt::format("Refused the sandbox launcher {}: its SHA-256 is {}, not {}, the launcher this program was built "
                     "with",
                     bundled.string(), actual, paths.launcher_sha256);
}

bool installed_copy_usable(const SetupPaths& paths) {
  // Every directory above the copy: one that another user could write would let them swap it (a
  // sticky one, as /tmp, only lets them swap their own entries).
  const stdfs::path top = paths.installed_launcher.root_path();
  for (stdfs::path dir = paths.installed_launcher.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != paths.owner && st.st_uid != 0) return false;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (dir == top || dir.empty()) break;
  }
  auto installed = read_bytes(paths.installed_launcher, paths.owner);
  return installed && !paths.launcher_sha256.empty() && sha256_hex(*installed) == paths.launcher_sha256;
}

SetupState setup_state(const SetupPaths& paths) {
  if (installed_copy_usable(paths)) return SetupState::Installed;
  if (installed_anything(paths)) return SetupState::Outdated;
  return apparmor_restricts(paths) ? SetupState::Needed : SetupState::NotNeeded;
}

LauncherBytes read_launcher(const SetupPaths& paths, const stdfs::path& bundled) {
  auto bytes = read_bytes(bundled);
  if (!bytes) throw Error::internal(fmt::format("Cannot read the sandbox launcher {}", bundled.string()));
  // What lies beside the program is anyone's who can write there: only the build's bytes go to root.
  if (const std::string actual = sha256_hex(*bytes); paths.launcher_sha256.empty() || actual != paths.launcher_sha256)
    throw Error::internal(launcher_mismatch(paths, bundled, actual));
  return LauncherBytes{std::move(*bytes)};
}

std::string install_script(const SetupPaths& paths, const LauncherBytes& launcher) {
  const stdfs::path& dest = paths.installed_launcher;
  const stdfs::path incoming = dest.string() + ".new";
  const std::string profile = apparmor_profile_text(dest);
  std::string script = "#!/bin/sh\nset -e\n";
  // Nothing this script writes is readable by others before it is checked.
  script += "umask 077\n";
  // Any failure is the script's own (status 1), never pkexec's "declined" (126, 127); whatever
  // ends it, no unchecked copy is left behind.
  script += "trap 'status=$?; rm -f " + quoted(incoming) + "; [ \"$status\" -eq 0 ] || exit 1' EXIT\n";
  script += "trap 'exit 1' HUP INT TERM\n";
  script += "# --- Sandbox launcher ---\n";
  // The launcher's bytes come on standard input, as the program read them: no path of the user's
  // is opened here.
  // The directories it makes are everyone's to pass through, or no user could start the copy.
  script += "(umask 022; mkdir -p " + quoted(dest.parent_path()) + ")\n";
  script += "chmod 0755 " + quoted(dest.parent_path()) + "\n";
  script += "rm -f " + quoted(incoming) + "\n";
  script += "cat > " + quoted(incoming) + "\n";
  script += "echo " + shell_quote(sha256_hex(launcher.bytes) + "  " + incoming.string()) +
            " | sha256sum -c --status -\n";
  script += "chmod 0755 " + quoted(incoming) + "\n";
  script += "mv -f " + quoted(incoming) + " " + quoted(dest) + "\n";
  script += "# --- AppArmor profile ---\n";
  script += "(umask 022; mkdir -p " + quoted(paths.apparmor_profile.parent_path()) + ")\n";
  script += "cat > " + quoted(paths.apparmor_profile) + " << '" + kProfileDelimiter + "'\n" + profile +
            kProfileDelimiter + "\n";
  script += "chmod 0644 " + quoted(paths.apparmor_profile) + "\n";
  script += shell_quote(paths.apparmor_parser) + " -r " + quoted(paths.apparmor_profile) + "\n";
  return script;
}

std::string remove_script(const SetupPaths& paths) {
  std::string script = "#!/bin/sh\nset -e\n";
  script += "trap 'status=$?; [ \"$status\" -eq 0 ] || exit 1' EXIT\n";
  script += "# --- AppArmor profile ---\n";
  script += "if [ -f " + quoted(paths.apparmor_profile) + " ]; then\n";
  script += "  " + shell_quote(paths.apparmor_parser) + " -R " + quoted(paths.apparmor_profile) + " || true\n";
  script += "  rm -f " + quoted(paths.apparmor_profile) + "\n";
  script += "fi\n";
  script += "# --- Sandbox launcher ---\n";
  script += "rm -f " + quoted(paths.installed_launcher) + " " + shell_quote(paths.installed_launcher.string() + ".new") + "\n";
  script += "rmdir " + quoted(paths.installed_launcher.parent_path()) + " 2>/dev/null || true\n";
  return script;
}

RunOutcome run_privileged(const SetupPaths& paths, const std::string& script, const std::string& input) {
  ProcessOptions options;
  options.argv = {paths.pkexec, paths.shell, "-c", script};
  options.stdin_data = input;
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const SpawnError& e) {
    throw Error::internal(fmt::format("Failed to run the sandbox set-up: {}", e.what()));
  }
  if (result.exit_code == 126 || result.exit_code == 127) return RunOutcome::Declined;
  if (!result.success()) throw Error::internal(fmt::format("Sandbox set-up failed: {}", utf8::to_valid(result.err)));
  log::get("vornelith::sandbox")->info("Completed the sandbox launcher's privileged set-up");
  return RunOutcome::Done;
}

}  // namespace vornelith::sandbox::setup
