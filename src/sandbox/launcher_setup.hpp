#pragma once
// The privileged step that lets the sandbox's launcher make its namespaces where AppArmor
// restricts unprivileged user namespaces (kernel.apparmor_restrict_unprivileged_userns=1): a
// root-owned copy of the launcher in a system directory the user cannot write, and an AppArmor
// profile that allows that copy `userns` and nothing beyond what an unconfined program has. The
// script is shown to the user before it runs, runs once through pkexec, and the same road
// removes both. Where AppArmor does not restrict them nothing is installed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "sandbox/namespaces.hpp"

namespace vornelith::sandbox::setup {

// The SHA-256 (lower-case hex) of the launcher this build made, which the `vornelith` program
// records at build time and sets at start-up; empty until then (a program that records none
// installs and starts no copy).
void set_build_launcher_sha256(std::string sha256);
std::string build_launcher_sha256();

// The system's places and programs; tests point them at their own.
struct SetupPaths {
  std::filesystem::path installed_launcher = "/usr/local/lib/vornelith/vornelith-sandbox";
  std::filesystem::path apparmor_profile = "/etc/apparmor.d/vornelith-sandbox";
  std::string apparmor_parser = "/usr/sbin/apparmor_parser";
  std::string apparmor_restrict_file = ns::kAppArmorRestrictFile;
  std::string pkexec = "/usr/bin/pkexec";
  std::string shell = "/bin/sh";
  uid_t owner = 0;  // who owns the installed copy and the directories above it: root
  // The launcher bytes the set-up installs and the copy it starts must have this SHA-256: the
  // build's (tests give their own).
  std::string launcher_sha256 = build_launcher_sha256();
};

// "not_needed": AppArmor does not restrict user namespaces and nothing is installed; "needed":
// it does and nothing usable is installed; "installed": the copy is usable; "outdated": a copy is
// installed but is not this program's launcher (another version) or cannot be trusted.
enum class SetupState { NotNeeded, Needed, Installed, Outdated };
std::string_view state_name(SetupState state);

// The profile for the copy at `launcher`: `abi <abi/4.0>,`, the copy's path, flags=(unconfined)
// and `userns,` alone.
std::string apparmor_profile_text(const std::filesystem::path& launcher);

// AppArmor restricts unprivileged user namespaces on this system.
bool apparmor_restricts(const SetupPaths& paths);

// The installed copy may be run: a regular file (not a link) owned by `paths.owner` that nobody
// else may write, in directories likewise up to the root, whose bytes have the build's SHA-256
// (`paths.launcher_sha256`: this version's launcher and no other). Never fails.
bool installed_copy_usable(const SetupPaths& paths);

// Never fails.
SetupState setup_state(const SetupPaths& paths);

// The bundled launcher as read once, through a descriptor that follows no link and does not wait
// on a FIFO: only a regular file is taken. Throws internal "Cannot read the sandbox launcher {}",
// and refuses (internal, naming both hashes) bytes whose SHA-256 is not `paths.launcher_sha256`:
// only the launcher this build made is installed.
struct LauncherBytes {
  std::string bytes;
};
LauncherBytes read_launcher(const SetupPaths& paths, const std::filesystem::path& bundled);
// The refusal's text for a launcher at `bundled` whose bytes hash to `actual`.
std::string launcher_mismatch(const SetupPaths& paths, const std::filesystem::path& bundled, std::string_view actual);

// The root script that installs `launcher` as the copy and the profile, and loads it. The script
// opens no path of the user's: it takes the launcher's bytes on its standard input, writes them
// (umask 077) to "<copy>.new", checks them against `launcher`'s hash shown in it, and only then
// makes the copy 0755 and moves it into place; "<copy>.new" is removed whatever ends the script.
std::string install_script(const SetupPaths& paths, const LauncherBytes& launcher);
// The root script that unloads and removes the profile and removes the copy.
std::string remove_script(const SetupPaths& paths);

enum class RunOutcome { Done, Declined };
// Runs `script` as root (`pkexec /bin/sh -c <script>`, nothing on disk to swap while the dialog
// is open) with `input` on its standard input (the launcher's bytes for the install script). Declined when the user dismissed or refused the authentication (pkexec's 126 and
// 127): nothing ran. Throws internal "Sandbox set-up failed: {}" with the script's error output,
// or "Failed to run the sandbox set-up: {}" when pkexec cannot start.
RunOutcome run_privileged(const SetupPaths& paths, const std::string& script, const std::string& input = {});

}  // namespace vornelith::sandbox::setup
