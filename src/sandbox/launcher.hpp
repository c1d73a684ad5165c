#pragma once
// The sandbox launcher: reads the profile named on its command line, enters the sandbox's
// namespaces where the system allows them, confines itself with Landlock and then becomes the
// command that follows "--" (below Landlock ABI 6 it stays as the command's supervisor and the
// bridge of its network namespace). It never talks to the application.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "sandbox/profile.hpp"

namespace vornelith::sandbox::launcher {

inline constexpr const char* kUsage = "Usage: vornelith-sandbox --profile <profile.json> -- <command> [args...]";

struct Invocation {
  std::string profile_path;
  std::vector<std::string> command;  // the program, then its arguments, passed on unchanged
  // Take the Landlock ABI as this version (at most the kernel's): "--abi <n>", for testing how
  // the sandbox holds on older kernels.
  std::optional<uint32_t> abi;
  bool namespaces = true;  // false with "--no-namespaces": Landlock alone, as where none can be made
  // "--probe" in place of the profile and the command: report what this launcher can make, as
  // one JSON line of `ProbeReport` on standard output, and end.
  bool probe = false;
  // "--parent <pid>": the program that starts the launcher, which must be its parent. The launcher
  // watches it (its parent when not named) and ends the whole sandbox when it goes.
  std::optional<pid_t> parent;
  // "--record <dir>": where it writes its launcher_record before it makes the sandbox.
  std::optional<std::string> record_dir;
};

// What the launcher, started as the application will start it, can make: the application learns
// its capability from this, not from its own process (the system may treat the two differently,
// as AppArmor does a program its profile allows user namespaces). Serialised
// {"landlock_abi":..,"namespaces":..,"cause":..,"detail":..}; `cause` and `detail` (ns::NamespaceProbe)
// are null when the namespaces can be made.
struct ProbeReport {
  std::optional<uint32_t> landlock_abi;
  bool namespaces = false;
  std::optional<std::string> cause;
  std::optional<std::string> detail;

  static constexpr std::string_view kRecordName = "ProbeReport";
  static constexpr auto fields() {
    using codec::field;
    using T = ProbeReport;
    return codec::field_list(field("landlock_abi", &T::landlock_abi), field("namespaces", &T::namespaces),
                             field("cause", &T::cause), field("detail", &T::detail));
  }
  bool operator==(const ProbeReport&) const = default;
};

// The report of this process (the kernel's Landlock ABI, the namespaces' probe).
ProbeReport probe_report();

// Reads the whole argument vector (the launcher's own name first). A "--probe" before any "--"
// asks for the probe alone (no profile, no command). Otherwise the profile path follows the
// first "--profile"; the command follows the first "--", which must come after the profile path.
// "--abi <n>", "--parent <pid>", "--record <dir>" and "--no-namespaces" before the "--" are read too; other arguments there are ignored.
// On a bad command line, the message to print (the usage line or "No command specified after --").
std::variant<Invocation, std::string> parse_args(const std::vector<std::string>& args);

// A launch that cannot go on; what() is the message to print.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the profile file. The file must be a regular file (a link is not followed)
// owned by this user with mode 0600: anything else could have been put there by someone other
// than the application. Throws LaunchError "Failed to read profile <path>: <reason>" or "Failed
// to parse profile: <reason>".
LaunchProfile read_profile(const std::string& path);

// Entries of the home directory that hold credentials and secrets, closed even inside a path the
// profile opens in the home (its toolchain directories, which are then opened around them; an
// entry the user lists in the allowed paths still is open, through its own rule): credential
// stores, registry tokens (npm's, cargo's), browser profiles and editors' state, the agents'
// sign-in files and conversation stores (a sandboxed agent reaches its own through its settings
// directory), this program's settings (the web remote's password), shell and tool histories (a
// token typed on a command line). The rest of the home is closed anyway. An entry below ".config/"
// is closed below $XDG_CONFIG_HOME as well. The README's list is this one.
inline constexpr std::string_view kClosedHomeEntries[] = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".config/gcloud",
    ".config/gh",
    ".config/glab-cli",
    ".config/hub",
    ".config/rclone",
    ".config/git/credentials",
    ".git-credentials",
    ".netrc",
    ".pypirc",
    ".gem/credentials",
    ".m2/settings.xml",
    ".m2/settings-security.xml",
    ".nuget/NuGet",
    ".gradle/gradle.properties",
    ".terraform.d/credentials.tfrc.json",
    ".docker",
    ".kube",
    ".password-store",
    ".local/share/keyrings",
    ".local/share/uv/credentials",
    ".config/vornelith",
    ".npmrc",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".pgpass",
    ".config/containers/auth.json",
    ".vault-token",
    ".my.cnf",
    ".s3cfg",
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/Code/User/globalStorage",
    ".config/configstore",
    ".claude.json",
    ".claude/.credentials.json",
    ".claude/projects",
    ".codex/auth.json",
    ".codex/sessions",
    ".codex/archived_sessions",
    ".gemini/oauth_creds.json",
    ".gemini/google_accounts.json",
    ".gemini/tmp",
    ".local/share/opencode",
    ".local/state/opencode",
    ".bash_history",
    ".zsh_history",
    ".python_history",
    ".node_repl_history",
    ".psql_history",
    ".mysql_history",
    ".sqlite_history",
    ".lesshst",
    ".zhistory",
    ".histfile",
    ".history",
    ".sh_history",
    ".ksh_history",
    ".local/share/fish/fish_history",
    ".config/fish/fish_history",
    ".config/nushell/history.txt",
    ".config/nushell/history.sqlite3",
    ".local/share/xonsh",
    ".local/share/ion/history",
    ".local/share/atuin",
    ".local/state/elvish",
    ".dotnet/corefx",
};

// What of the home every sandboxed agent reads and runs ("~/" is home): the program and library
// directories toolchains and package managers resolve to (cargo's and NuGet's parts one by one,
// their tokens beside them; Go's and Maven's, Gradle's caches, not their settings). Inside them the
// launcher still closes the credential stores and the files tools keep credentials in
// (kToolchainCredentialNames). Everything else in the home is closed but what a launch adds: the
// configuration files tools stop on (the profile builder's home_config_paths), the agent's own
// settings and the user's `allowed_paths`.
inline constexpr std::string_view kHomeToolchainPaths[] = {
    "~/.local/bin",       "~/.local/lib",           "~/.local/share/pipx/venvs", "~/.local/share/uv",
    "~/.cargo/bin",       "~/.cargo/registry",      "~/.cargo/git",              "~/.rustup",
    "~/.nvm",             "~/.pyenv",               "~/.local/share/pyenv",      "~/.volta",
    "~/.local/share/mise/installs", "~/.local/share/rtx/installs", "~/.local/share/fnm", "~/.local/share/pnpm",
    "~/.bun",             "~/.rbenv",               "~/.rvm",                    "~/.local/share/gem",
    "~/.asdf",            "~/.dotnet",              "~/go/bin",                  "~/go/pkg/mod",
    "~/.m2/repository",   "~/.gradle/caches",       "~/.gradle/wrapper/dists",   "~/.nuget/packages",
};

// The settings places tools read, closed inside the toolchain trees the home rule opens, files
// and directories alike: at the root of each tree and of each of its versions
// (kToolchainVersionDirs), and in their `etc/` directories (npm's global configuration is
// `<prefix>/etc/npmrc`, Yarn 1's `<prefix>/etc/yarnrc`, pip reads `<prefix>/pip.conf`, RubyGems `<prefix>/etc/gemrc`, conda
// `<root>/.condarc`, `condarc`, `.mambarc` and every file of `condarc.d/`, a Gradle distribution
// its root's `gradle.properties` and runs each script of its `init.d/`, NuGet a `NuGet.Config`
// spelled any of its three ways). Looked for there alone, not in every package's directory: a
// package's own files are no user's configuration. A name with a "/" is a path below those places
// (Maven's `conf/settings.xml`, npm's built-in `lib/node_modules/npm/npmrc`). The README's list is
// this one.
inline constexpr std::string_view kToolchainCredentialNames[] = {
    "npmrc",        ".npmrc",       ".yarnrc",          ".yarnrc.yml",       "pip.conf",          "pip.ini",
    ".pypirc",      "credentials",  "credentials.toml", "credentials.json",  ".netrc",            ".git-credentials",
    "auth.json",    "gem/credentials", "settings.xml",  "settings-security.xml", "gradle.properties", "NuGet.Config",
    "NuGet.config", "nuget.config", "gemrc",            ".condarc",          "condarc",           "condarc.d",
    ".mambarc",     "init.d",       "init.gradle",      "init.gradle.kts",   "conf/settings.xml", "conf/settings-security.xml",
    "lib/node_modules/npm/npmrc", "etc/yarnrc",
};

// The tools that stop on a closed settings place of theirs rather than go on without it, known by
// a file of theirs beside it (at the same root): without the namespaces, which would show such a
// place as absent, the agent's terminal says at the start which place stops which tool.
struct StoppingSettings {
  std::string_view name;    // of kToolchainCredentialNames
  std::string_view tool;    // as the user knows it
  std::string_view marker;  // below the root the place lies at: the tool is there
  std::string_view refusal; // what the tool says when it stops
};
inline constexpr StoppingSettings kStoppingSettings[] = {
    {"conf/settings.xml", "Maven", "bin/mvn", "Non-readable settings"},
    {".condarc", "conda", "bin/conda", "PermissionError"},
    {"condarc", "conda", "bin/conda", "PermissionError"},
    {"condarc.d", "conda", "bin/conda", "PermissionError"},
    {".mambarc", "conda", "bin/conda", "PermissionError"},
    {"gradle.properties", "Gradle", "bin/gradle", "Could not load"},
    {"init.d", "Gradle", "bin/gradle", "Could not load"},
    {"etc/yarnrc", "Yarn", "bin/yarn", "EACCES: permission denied"},
};

// Where the trees of kHomeToolchainPaths keep one tree per version, tool or environment ("*": each
// directory there), below the home: each such tree is a version's root for kToolchainCredentialNames.
inline constexpr std::string_view kToolchainVersionDirs[] = {
    ".nvm/versions/*/*",
    ".pyenv/versions/*",
    ".pyenv/versions/*/envs/*",
    ".asdf/installs/*/*/envs/*",
    ".local/share/mise/installs/*/*/envs/*",
    ".local/share/pyenv/versions/*",
    ".local/share/pyenv/versions/*/envs/*",
    ".rbenv/versions/*",
    ".rvm/rubies/*",
    ".rvm/gems/*",
    ".asdf/installs/*/*",
    ".local/share/mise/installs/*/*",
    ".local/share/rtx/installs/*/*",
    ".volta/tools/image/*/*",
    ".local/share/fnm/node-versions/*/installation",
    ".local/share/pnpm/nodejs/*",
    ".local/share/pipx/venvs/*",
    ".local/share/uv/tools/*",
    ".local/share/uv/python/*",
    ".local/share/gem/ruby/*",
    ".rustup/toolchains/*",
    ".gradle/wrapper/dists/*/*/*",
};

// Cargo's configuration files: opened only while they hold no "token" (a registry's), as cargo
// stops on one it cannot read.
inline constexpr std::string_view kCargoConfigFiles[] = {"~/.cargo/config.toml", "~/.cargo/config"};

// kHomeToolchainPaths below `home`.
std::vector<std::string> home_toolchain_paths(const std::filesystem::path& home);

// The places of kToolchainCredentialNames present now in the trees of kHomeToolchainPaths and the
// directories among `opened` (absolute paths; other trees a launch opens), in their versions'
// roots (kToolchainVersionDirs) and in the `etc/` directories of both. Lists only those
// directories, never a package's.
std::vector<std::filesystem::path> toolchain_credential_files(const std::filesystem::path& home,
                                                              const std::vector<std::string>& opened = {});
// Of those, each place a tool stops on (kStoppingSettings), with the tool, in words the user reads
// at the start of the agent's terminal when the namespaces cannot hide them.
std::vector<std::string> stopping_settings_notes(const std::vector<std::filesystem::path>& closed);

// The directories those files are looked for in that exist now: the trees' and versions' roots,
// their `etc/`, and the directories a name with a "/" lies in. The home rule opens them entry by
// entry, so that such a file made there after the launch is closed as well (and a version or an
// entry made there after the launch is read from the next launch on).
std::vector<std::filesystem::path> toolchain_settings_dirs(const std::filesystem::path& home,
                                                           const std::vector<std::string>& opened = {});

// What the home rule leaves out below `home`: the entries of kClosedHomeEntries (those below
// ".config/" also below XDG_CONFIG_HOME when it is set), the credential files inside the opened
// toolchain trees (toolchain_credential_files, with `opened`), our settings and data directories,
// `closed` (other projects' checkouts) and, last, the session store's home (`store_home`, empty:
// the one this process's environment names), which holds every session's worktree.
std::vector<std::filesystem::path> closed_home_paths(const std::filesystem::path& home,
                                                     const std::string& store_home,
                                                     const std::vector<std::string>& closed = {},
                                                     const std::vector<std::string>& opened = {});

// The whole launcher: returns only when it cannot become the command, with the exit status (1),
// after its message went to standard error.
int run(const std::vector<std::string>& args);

}  // namespace vornelith::sandbox::launcher
