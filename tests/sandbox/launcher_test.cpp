// The sandbox launcher: its command line, the profile it reads, and the program itself run around
// a small shell command.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/process_table.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "sandbox/env.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/launcher_record.hpp"
#include "sandbox/namespaces.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/profile_builder.hpp"
#include "settings/app_config.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::launcher {
namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

TEST(LauncherArgs, ProfileAndCommandAreFoundAndTheRestIsIgnoredOrPassedOn) {
  struct Case {
    Args args;
    std::string profile;
    Args command;
  } cases[] = {
      {{"vs", "--profile", "p.json", "--", "claude"}, "p.json", {"claude"}},
      {{"vs", "--profile", "p.json", "--", "claude", "-c", "x y"}, "p.json", {"claude", "-c", "x y"}},
      // Everything after the first "--" is the command's, a second "--" and "--profile" included.
      {{"vs", "--profile", "p.json", "--", "sh", "--", "--profile", "q"}, "p.json", {"sh", "--", "--profile", "q"}},
      // Other arguments before "--" are ignored.
      {{"vs", "--verbose", "--profile", "p.json", "extra", "--", "env"}, "p.json", {"env"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Invocation>(parsed).profile_path, c.profile);
    EXPECT_EQ(std::get<Invocation>(parsed).command, c.command);
  }
}

TEST(LauncherArgs, BadCommandLinesGiveTheUsageOrTheMissingCommand) {
  const std::string usage = kUsage;
  EXPECT_EQ(usage, "Usage: vornelith-sandbox --profile <profile.json> -- <command> [args...]");
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"vs"}, usage},
      {{"vs", "--", "claude"}, usage},
      {{"vs", "--profile", "p.json"}, usage},
      {{"vs", "--profile"}, usage},
      // The "--" right after "--profile" is the profile path; no later "--" is looked for.
      {{"vs", "--profile", "--", "claude"}, usage},
      {{"vs", "--profile", "--", "claude", "--", "x"}, usage},
      {{"vs", "--", "claude", "--profile", "p.json"}, usage},
      {{"vs", "--profile", "p.json", "--"}, "No command specified after --"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<std::string>(parsed), c.message) << ::testing::PrintToString(c.args);
  }
}

// A whole profile as the application writes it.
SandboxProfile full_profile(const std::string& worktree) {
  SandboxProfile p;
  p.worktree_path = worktree;
  p.git_dir = worktree + "/.git";
  p.agent_config_dirs = {"/h/.claude"};
  p.agent_config_files = {"/h/.claude.json"};
  p.tool_dirs = {"/usr/local/bin"};
  p.user_allowed_paths = {"/h/.cargo"};
  p.allowed_domains = {"api.anthropic.com"};
  p.env_passthrough = {"FOO"};
  return p;
}

// A profile file as the application leaves it: the user's own, mode 0600.
std::string profile_at(const testing::TempDir& dir, const std::string& name, const std::string& json) {
  return testing::private_file(dir.write(name, json));
}

std::string error_of(const std::string& path) {
  try {
    read_profile(path);
  } catch (const LaunchError& e) {
    return e.what();
  }
  return "";
}

TEST(LauncherProfile, ReadsWhatTheApplicationWrites) {
  testing::TempDir dir;
  SandboxProfile written = full_profile("/w");
  written.proxy_port = 41000;
  written.loopback_ports = {45007, 3000};
  LaunchProfile read = read_profile(profile_at(dir, "p.json", codec::to_json_text(written)));
  EXPECT_EQ(read.worktree_path, "/w");
  EXPECT_EQ(read.git_dir, "/w/.git");
  EXPECT_EQ(read.agent_config_dirs, written.agent_config_dirs);
  EXPECT_EQ(read.tool_dirs, written.tool_dirs);
  EXPECT_EQ(read.user_allowed_paths, written.user_allowed_paths);
  EXPECT_EQ(read.allowed_domains, written.allowed_domains);
  EXPECT_EQ(read.env_passthrough, written.env_passthrough);
  EXPECT_EQ(read.proxy_port, 41000);
  EXPECT_EQ(read.agent_config_files, written.agent_config_files);
  EXPECT_EQ(read.loopback_ports, written.loopback_ports);

  // proxy_port null or absent is no port; agent_config_files and loopback_ports absent are none;
  // unknown keys are ignored.
  codec::Json doc = codec::encode(full_profile("/w"));
  EXPECT_EQ(read_profile(profile_at(dir, "null.json", codec::dump(doc))).proxy_port, std::nullopt);
  doc.erase("proxy_port");
  doc.erase("agent_config_files");
  doc.erase("loopback_ports");
  doc["something_new"] = 1;
  LaunchProfile absent = read_profile(profile_at(dir, "absent.json", codec::dump(doc)));
  EXPECT_EQ(absent.proxy_port, std::nullopt);
  EXPECT_TRUE(absent.agent_config_files.empty());
  EXPECT_TRUE(absent.loopback_ports.empty());
}

TEST(LauncherProfile, MalformedProfilesNameTheirFault) {
  testing::TempDir dir;
  for (const char* key : {"worktree_path", "git_dir", "agent_config_dirs", "tool_dirs", "user_allowed_paths",
                          "allowed_domains", "env_passthrough"}) {
    codec::Json doc = codec::encode(full_profile("/w"));
    doc.erase(key);
    EXPECT_EQ(error_of(profile_at(dir, "p.json", codec::dump(doc))).rfind(
                  std::string("Failed to parse profile: missing field `") + key + "`", 0),
              0u)
        << key;
  }
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {R"({"tool_dirs":[],"tool_dirs":[]})", "Failed to parse profile: duplicate field `tool_dirs`"},
      {"not json", "Failed to parse profile: "},
      {"[]", "Failed to parse profile: invalid type: sequence, expected struct SandboxProfile"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(profile_at(dir, "p.json", c.text)).rfind(c.starts, 0), 0u) << c.text;

  codec::Json doc = codec::encode(full_profile("/w"));
  doc["proxy_port"] = 70000;
  EXPECT_NE(error_of(profile_at(dir, "p.json", codec::dump(doc))).find("70000"), std::string::npos);

  EXPECT_EQ(error_of((dir / "missing.json").string()),
            "Failed to read profile " + (dir / "missing.json").string() + ": No such file or directory");
  EXPECT_EQ(error_of(dir.path().string()), "Failed to read profile " + dir.path().string() + ": Is a directory");
}

TEST(LauncherProfile, OnlyThisUsersOwnPrivateRegularFileIsRead) {
  testing::TempDir dir;
  const std::string json = codec::to_json_text(full_profile("/w"));
  const std::string good = profile_at(dir, "good.json", json);
  EXPECT_EQ(read_profile(good).worktree_path, "/w");

  using P = stdfs::perms;
  auto with_mode = [&](const std::string& name, P mode) {
    stdfs::path file = dir.write(name, json);
    stdfs::permissions(file, mode);
    return file.string();
  };
  const std::string link = (dir / "link.json").string();
  stdfs::create_symlink(good, link);
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {with_mode("shared.json", P::owner_read | P::owner_write | P::group_read | P::others_read), "mode 0644, not 0600"},
      {with_mode("group.json", P::owner_read | P::owner_write | P::group_write), "mode 0620, not 0600"},
      {with_mode("exec.json", P::owner_all), "mode 0700, not 0600"},
      // Even a link to a good profile: whoever made the link chose the file.
      {link, "not a regular file (a symbolic link)"},
      // A FIFO put in the profile's place would block a plain open for ever.
      {fifo, "not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.path), "Failed to read profile " + c.path + ": " + c.reason);

  if (::geteuid() == 0) {  // only root can hand a file to someone else
    const std::string foreign = profile_at(dir, "foreign.json", json);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(foreign), "Failed to read profile " + foreign + ": not owned by this user");
  }
}

TEST(LauncherHome, TheStoreHomeComesFromTheProfileElseFromTheEnvironment) {
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("VORNELITH_HOME", std::nullopt);
  auto closed = [](const std::string& store_home) { return closed_home_paths("/h", store_home); };
  EXPECT_EQ(closed("/srv/store").back(), "/srv/store");
  EXPECT_EQ(closed("").back(), "/h/.vornelith");
  env.set("VORNELITH_HOME", "/elsewhere");
  EXPECT_EQ(closed("").back(), "/elsewhere");
  EXPECT_EQ(closed("/srv/store").back(), "/srv/store");
}

// Inside the toolchain trees the files tools keep credentials in are closed where tools look for
// them (a tree's root, each version's root, their etc/, Maven's conf/, npm's own package), and only
// there: a package's own file of such a name is not looked for; the rest of each tree stays open
// around them, what the version managers' shims and environments read included. The places looked
// in are opened entry by entry, so that a credential file made there later is not opened either;
// the credential stores and histories of the home stay closed inside a tree too, and a link in a
// place opened entry by entry (`npm link`'s package, a link at a tree's root) opens nothing beyond
// the tree, as a tree opened whole would not.
TEST(LauncherHome, TheToolchainTreesAreOpenedAroundTheCredentialFilesAtTheirRootsAndVersions) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  const Strings closed{
      ".nvm/versions/node/v20.1.0/etc/npmrc",
      ".asdf/installs/nodejs/20.1.0/etc/npmrc",
      ".volta/tools/image/node/20.1.0/etc/npmrc",
      ".volta/.yarnrc",
      ".local/share/fnm/node-versions/v20.1.0/installation/etc/npmrc",
      ".local/share/pnpm/nodejs/20.1.0/etc/.npmrc",
      ".local/share/mise/installs/node/20.1.0/.yarnrc.yml",
      ".bun/.npmrc",
      ".pyenv/versions/3.11.4/pip.conf",
      ".pyenv/versions/3.11.4/envs/tool/pip.conf",
      ".local/share/pyenv/versions/3.12.0/pip.ini",
      ".local/share/pipx/venvs/black/pip.conf",
      ".local/share/uv/tools/ruff/.netrc",
      ".local/lib/.pypirc",
      ".local/share/gem/credentials",
      ".rbenv/versions/3.2.2/gem/credentials",
      ".rustup/credentials.toml",
      ".rustup/toolchains/stable-x86_64-unknown-linux-gnu/credentials.json",
      ".cargo/registry/.git-credentials",
      "go/pkg/mod/auth.json",
      ".m2/repository/settings.xml",
      ".m2/repository/settings-security.xml",
      ".gradle/caches/gradle.properties",
      ".nuget/packages/NuGet.Config",
      ".dotnet/etc/credentials",
      ".local/share/tool/.npmrc",  // a tree a ~/.local/bin link opens
      ".rbenv/versions/3.2.2/etc/gemrc",
      ".rvm/rubies/ruby-3.2.2/etc/gemrc",
      ".asdf/installs/maven/3.9.6/conf/settings.xml",
      ".local/share/mise/installs/maven/3.9.6/conf/settings-security.xml",
      ".pyenv/versions/miniconda3-latest/.condarc",
      ".pyenv/versions/miniconda3-latest/condarc",
      ".nvm/versions/node/v20.1.0/lib/node_modules/npm/npmrc",
      ".nvm/versions/node/v20.1.0/etc/yarnrc",
      ".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5/gradle.properties",
      ".dotnet/corefx/cryptography/x509stores/my/key.pfx",
      ".local/share/fish/fish_history",  // a tree a ~/.local/bin link opens whole
      ".pyenv/versions/miniconda3-latest/.mambarc",
      ".asdf/installs/python/miniconda3-4.7.12/envs/work/condarc",
      ".local/share/mise/installs/python/miniforge3/envs/ml/.condarc",
      ".asdf/installs/gradle/8.5/init.gradle.kts",
      ".dotnet/NuGet.config",
  };
  // Directories of settings, closed whole: (a file in one, the directory).
  const std::vector<std::pair<std::string, std::string>> closed_dirs{
      {".pyenv/versions/miniconda3-latest/condarc.d/channels.yml", ".pyenv/versions/miniconda3-latest/condarc.d"},
      {".asdf/installs/python/miniconda3-4.7.12/condarc.d/tokens.yml", ".asdf/installs/python/miniconda3-4.7.12/condarc.d"},
      {".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5/init.d/repo.gradle",
       ".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5/init.d"},
      // uv's own credential store, in its state directory.
      {".local/share/uv/credentials/credentials.toml", ".local/share/uv/credentials"},
  };
  const Strings open{
      ".pyenv/version",
      ".pyenv/shims/python",
      ".pyenv/versions/3.11.4/bin/python",
      ".pyenv/versions/3.11.4/include/python3.11/Python.h",
      ".pyenv/versions/3.11.4/envs/tool/pyvenv.cfg",
      ".rbenv/version",
      ".rustup/settings.toml",
      ".asdf/plugins/nodejs/bin/list-all",
      ".volta/tools/user/platform.json",
      ".local/share/pipx/venvs/black/pyvenv.cfg",
      ".local/share/uv/tools/ruff/pyvenv.cfg",
      ".nvm/alias/default",
      ".nvm/versions/node/v20.1.0/bin/node",
      ".nvm/versions/node/v20.1.0/etc/other",
      ".local/share/tool/bin/tool",
      ".nvm/versions/node/v20.1.0/lib/node_modules/npm/package.json",
      ".asdf/installs/maven/3.9.6/conf/toolchains.xml",
      ".asdf/installs/maven/3.9.6/lib/maven-core.jar",
      ".asdf/installs/python/miniconda3-4.7.12/bin/conda",
      ".asdf/installs/python/miniconda3-4.7.12/envs/work/bin/python",
      ".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5/bin/gradle",
      ".dotnet/dotnet",
      ".local/share/fish/bin/tool",
      // A package's own file of such a name.
      ".nvm/versions/node/v20.1.0/lib/node_modules/other/npmrc",
      ".local/share/pipx/venvs/black/lib/python3.11/site-packages/pkg/credentials.json",
  };
  // Made after the rules: where the names are looked for, none is opened.
  const Strings later{
      ".nvm/versions/node/v20.1.0/etc/.npmrc",
      ".nvm/versions/node/v20.1.0/pip.conf",
      ".asdf/installs/maven/3.9.6/conf/settings-security.xml",
      ".rbenv/versions/3.2.2/etc/gemrc-new",
      ".cargo/registry/credentials.toml",
      ".pyenv/versions/miniconda3-latest/condarc.d/later.yml",
      ".asdf/installs/gradle/8.5/init.d/later.gradle",
  };
  for (const auto& rel : closed) home.write(rel, "stand-in secret\n");
  for (const auto& [rel, closed_dir] : closed_dirs) home.write(rel, "stand-in secret\n");
  for (const auto& rel : open) home.write(rel, "x\n");
  // Links out of the trees into the rest of the home, which stays closed.
  home.write("code/linked/.env", "stand-in secret\n");
  home.write("notes.txt", "stand-in secret\n");
  stdfs::create_directory_symlink(home / "code/linked", home / ".nvm/versions/node/v20.1.0/lib/node_modules/linked");
  stdfs::create_symlink(home / "notes.txt", home / ".pyenv/notes");
  const Strings beyond{".nvm/versions/node/v20.1.0/lib/node_modules/linked", ".pyenv/notes"};
  Strings trees = home_toolchain_paths(home.path());
  trees.push_back((home / ".local/share/tool").string());
  trees.push_back((home / ".local/share/fish").string());

  Strings found;
  for (const auto& file : toolchain_credential_files(home.path(), trees))
    found.push_back(file.lexically_relative(home.path()).string());
  std::sort(found.begin(), found.end());
  Strings want;
  for (const auto& rel : closed)
    if (!rel.starts_with(".dotnet/corefx") && !rel.ends_with("fish_history")) want.push_back(rel);
  for (const auto& [rel, closed_dir] : closed_dirs) want.push_back(closed_dir);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  const Strings opened = landlock::open_paths(trees, home.path(), closed_home_paths(home.path(), "", {}, trees),
                                              toolchain_settings_dirs(home.path(), trees));
  for (const auto& rel : later) home.write(rel, "stand-in secret\n");
  auto is_open = [&](const std::string& rel) {
    const std::string p = (home / rel).string();
    return std::any_of(opened.begin(), opened.end(), [&](const std::string& o) { return p == o || p.starts_with(o + "/"); });
  };
  for (const auto& rel : closed) EXPECT_FALSE(is_open(rel)) << rel;
  for (const auto& [rel, closed_dir] : closed_dirs) EXPECT_FALSE(is_open(rel)) << rel;
  for (const auto& rel : later) EXPECT_FALSE(is_open(rel)) << rel;
  for (const auto& rel : open) EXPECT_TRUE(is_open(rel)) << rel;
  for (const auto& rel : beyond) EXPECT_FALSE(is_open(rel)) << rel;
}

// Without the namespaces a closed settings place a tool stops on cannot be shown as absent: each
// such place is named with its tool, where that tool lies beside it; a place no tool of the tree
// stops on (npm's global npmrc, a cache's gradle.properties) is not.
TEST(LauncherHome, ThePlacesAToolStopsOnAreNamedWithTheirTool) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  const std::string maven = ".asdf/installs/maven/3.8.7", conda = ".pyenv/versions/miniconda3-latest",
                    gradle = ".gradle/wrapper/dists/gradle-8.5-bin/abc123/gradle-8.5", node = ".nvm/versions/node/v20.1.0";
  for (const std::string& rel : {maven + "/bin/mvn", maven + "/conf/settings.xml", conda + "/bin/conda",
                                conda + "/condarc.d/channels.yml", gradle + "/bin/gradle", gradle + "/init.d/repo.gradle",
                                node + "/etc/npmrc", node + "/bin/yarn", node + "/etc/yarnrc",
                                std::string(".gradle/caches/gradle.properties")})
    home.write(rel, "x\n");
  const auto notes = stopping_settings_notes(toolchain_credential_files(home.path(), home_toolchain_paths(home.path())));
  ASSERT_EQ(notes.size(), 4u) << ::testing::PrintToString(notes);
  const std::vector<std::pair<std::string, std::string>> named{{"Maven", maven + "/conf/settings.xml"},
                                                               {"conda", conda + "/condarc.d"},
                                                               {"Gradle", gradle + "/init.d"},
                                                               {"Yarn", node + "/etc/yarnrc"}};
  for (const auto& place : named)
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
      return n.starts_with(place.first + " in ") && n.find((home / place.second).string() + " (") != std::string::npos &&
             n.find("without user namespaces") != std::string::npos;
    })) << place.first << ": " << ::testing::PrintToString(notes);
}

// ----- the program -----------------------------------------------------------------------------

ProcessResult launch(const Args& args, std::map<std::string, std::optional<std::string>> env = {},
                     std::optional<stdfs::path> cwd = std::nullopt) {
  ProcessOptions o;
  o.argv = {testing::launcher_program().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.timeout = std::chrono::seconds(30);
  return run_process(o);
}

TEST(LauncherProgram, ErrorsEndWithStatus1AndOneLineOnStandardError) {
  testing::TempDir dir;
  codec::Json doc = codec::encode(full_profile(dir.path().string()));
  doc.erase("env_passthrough");
  std::string incomplete = profile_at(dir, "incomplete.json", codec::dump(doc));
  std::string missing = (dir / "missing.json").string();
  struct Case {
    Args args;
    std::string err_starts;
  } cases[] = {
      {{"--profile", "--", "true"}, std::string(kUsage) + "\n"},
      {{"--profile", missing, "--"}, "No command specified after --\n"},
      {{"--profile", missing, "--", "true"}, "Failed to read profile " + missing + ": No such file or directory\n"},
      {{"--profile", incomplete, "--", "true"}, "Failed to parse profile: missing field `env_passthrough`"},
  };
  for (const auto& c : cases) {
    ProcessResult r = launch(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(LauncherProgram, BecomesTheCommandWithItsArgumentsUnchanged) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  ProcessResult r = launch({"--profile", profile, "--", "sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "--",
                            "--profile", "a b"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "--|--profile|a b|");

  ProcessResult failed = launch({"--profile", profile, "--", "/nonexistent/program"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Failed to exec /nonexistent/program: No such file or directory\n"), std::string::npos)
      << failed.err;
}

// Without the namespaces the launcher stays the command's parent, outside the sandbox, to hand
// it the pseudo-terminals it opens: the command's end is still the launcher's, and what ends the
// launcher ends the command.
TEST(LauncherProgram, WithoutNamespacesTheCommandsEndIsTheLaunchersAndPseudoTerminalsAreItsOwn) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string out;
  } cases[] = {
      {"an exit status", "exit 7", 7, ""},
      {"a signal", "kill -KILL $$", 128 + SIGKILL, ""},
      // The C library's openpty: a terminal of its own, whose name it can give.
      {"openpty", "/usr/bin/python3 -c 'import os, pty; m, s = pty.openpty(); print(os.ttyname(s)[:9])'", 0,
       "/dev/pts/\n"},
      {"script", "script -qec 'echo inside' /dev/null", 0, "inside\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r = launch({"--no-namespaces", "--profile", profile, "--", "sh", "-c", c.script}, {}, dir.path());
    EXPECT_EQ(r.exit_code == -1 ? 128 + r.term_signal : r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
  }

  // Ended from outside (the sandboxed command itself cannot signal it): SIGTERM is handed on, and
  // a launcher killed outright takes the command with it.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const stdfs::path started = dir / "started";
    stdfs::remove(started);
    const std::string script = "echo $$ > '" + started.string() + ".new' && mv '" + started.string() + ".new' '" +
                               started.string() + "'; sleep 30";
    const std::string launcher = testing::launcher_program().string();
    std::vector<const char*> argv{launcher.c_str(), "--no-namespaces", "--profile", profile.c_str(), "--",
                                  "sh", "-c", script.c_str(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !stdfs::exists(started); ++i) ::usleep(50'000);
    ASSERT_TRUE(stdfs::exists(started)) << "the command did not start";
    const pid_t command = std::stoi(fs::read_file(started));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig == SIGTERM) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::kill(command, 0) != 0 && errno == ESRCH;
      if (!ended) ::usleep(50'000);
    }
    EXPECT_TRUE(ended) << "the command outlived its launcher";
  }
}

// A process the command detaches (a setsid daemon, a terminal multiplexer's server) stays the
// launcher's: it is reparented there, not to the system, and reaped there once it ends, while the
// launcher's status is still the command's own. With the namespaces and without.
TEST(LauncherProgram, WhatTheCommandDetachesStaysTheLaunchersAndIsReaped) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  // The orphan reads its parent once the subshell that started it has ended; the command then
  // waits (at most 10 s) for it to end and tells whether it is gone or left a zombie.
  const std::string script = R"(
echo $PPID > launcher.pid
(setsid sh -c 'echo $$ > orphan.pid; while [ ! -e go ]; do sleep 0.05; done
  awk "/^PPid/ {print \$2}" /proc/$$/status > ppid.new; mv ppid.new orphan.ppid' &)
touch go
i=0; while [ ! -e orphan.ppid ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
pid=$(cat orphan.pid)
i=0; while [ -e /proc/$pid ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if [ -e /proc/$pid ]; then state=$(awk '/^State/ {print $2}' /proc/$pid/status); else state=gone; fi
echo "$(cat launcher.pid) $(cat orphan.ppid) $state"
exit 7
)";
  const stdfs::path file = dir.write("detach.sh", script);
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    for (const char* left : {"go", "orphan.pid", "orphan.ppid", "launcher.pid"}) stdfs::remove(dir / left);
    Args argv = mode;
    for (const std::string& a : {std::string("--profile"), profile, std::string("--"), std::string("sh"), file.string()})
      argv.push_back(a);
    ProcessResult r = launch(argv, {}, dir.path());
    EXPECT_EQ(r.exit_code, 7) << r.err;
    std::istringstream words(r.out);
    std::string launcher, orphans_parent, state;
    words >> launcher >> orphans_parent >> state;
    EXPECT_FALSE(launcher.empty()) << r.out << r.err;
    EXPECT_EQ(orphans_parent, launcher) << r.out << r.err;
    EXPECT_EQ(state, "gone") << r.out << r.err;
  }
}

// Any local program may run the launcher's installed copy, which AppArmor may allow to make user
// namespaces: a library a loader variable names never runs in the copy (it is linked statically),
// only in the command it starts, confined by then, where its user namespace is refused.
TEST(LauncherProgram, NoLibraryALoaderVariableNamesRunsInTheLauncher) {
  testing::TempDir dir;
  const stdfs::path mark = dir / "mark";
  auto marked = [&] {
    std::string text = stdfs::exists(mark) ? fs::read_file(mark) : std::string();
    stdfs::remove(mark);
    return text;
  };
  const std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  // In the worktree, where the sandboxed command can load it too.
  const stdfs::path library = dir / "preload.so";
  stdfs::copy_file(USERNS_PRELOAD, library);
  for (const char* variable : {"LD_PRELOAD", "LD_AUDIT"}) {
    SCOPED_TRACE(variable);
    const std::map<std::string, std::optional<std::string>> env{{variable, library.string()},
                                                                 {"PRELOAD_MARK", mark.string()}};
    // The library does what it says where a loader runs it.
    ProcessOptions o;
    o.argv = {"/bin/true"};
    o.env = env;
    ASSERT_EQ(run_process(o).exit_code, 0);
    ASSERT_EQ(marked(), "true made\n") << "the library made no user namespace in a program with a loader";

    struct Case {
      const char* what;
      Args args;
      std::string mark;
    } cases[] = {
        {"a bad command line", {"--profile"}, ""},
        {"the probe", {"--probe"}, ""},
        {"a launch", {"--profile", profile, "--", "/bin/true"}, "true Operation not permitted\n"},
        {"a launch without the namespaces", {"--no-namespaces", "--profile", profile, "--", "/bin/true"},
         "true Operation not permitted\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ProcessResult r = launch(c.args, env, dir.path());
      EXPECT_EQ(marked(), c.mark) << r.err;
    }
  }
}

// What another program gets from the copy is a sandbox of this program's shape: the command runs
// with no capability, under the filter that refuses it a user namespace, in both modes. Run as a
// user other than root (nobody, when the test runs as root), as such a program would.
TEST(LauncherProgram, AnotherUsersCommandGetsNoCapabilityAndNoUserNamespace) {
  // Below /tmp itself, whatever TMPDIR says: nobody must reach it.
  std::string made = "/tmp/vornelith-copy-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const stdfs::path d = made;
  ::chmod(d.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const std::string profile = d / "p.json";
  fs::atomic_write(profile, codec::to_json_text(full_profile(d.string())), 0600);
  if (root) {
    ASSERT_EQ(::chown(profile.c_str(), user, static_cast<gid_t>(-1)), 0);
  }
  const std::string report =
      "grep -E '^(CapInh|CapPrm|CapEff|CapAmb|Seccomp):' /proc/self/status | tr -s '\\t' ' '; "
      "if unshare -U true 2>/dev/null; then echo userns made; else echo userns refused; fi";
  auto as_user = [&](Args argv) {
    ProcessOptions o;
    if (root) o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.env = {{"HOME", d.string()}};
    o.cwd = d;
    o.timeout = std::chrono::seconds(30);
    return run_process(o);
  };
  // Not the user's own refusal: outside the launcher the same user makes one.
  ProcessResult outside = as_user({"sh", "-c", report});
  ASSERT_NE(outside.out.find("userns made"), std::string::npos) << "this user makes no user namespace here: " << outside.out << outside.err;
  const std::string none = "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
                           "CapAmb: 0000000000000000\nSeccomp: 2\nuserns refused\n";
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    Args argv{testing::launcher_program().string()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    for (const std::string& a : {std::string("--profile"), profile, std::string("--"), std::string("sh"),
                                 std::string("-c"), report})
      argv.push_back(a);
    ProcessResult r = as_user(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, none) << r.err;
  }
  stdfs::remove_all(d);
}

class LauncherConfinement : public testing::ConfinedTest {};

TEST_F(LauncherConfinement, TheCommandReachesTheProfilesPathsOnly) {
  write("worktree/allowed.txt", "allowed\n");
  write("outside/denied.txt", "denied\n");
  write("home/.gitconfig", "[user]\n");
  stdfs::create_directories(dir() / "gitdir");
  SandboxProfile p;
  p.worktree_path = (dir() / "worktree").string();
  p.git_dir = "gitdir";  // relative: taken from the launcher's working directory
  std::string profile = write_profile("profile.json", codec::to_json_text(p));

  ProcessResult r = launch({"--profile", profile, "--", "sh", "-c",
                            "cat worktree/allowed.txt; cat outside/denied.txt; cat home/.gitconfig; "
                            "echo made > worktree/new; echo made > gitdir/new; echo made > outside/new; exit 3"},
                           {{"HOME", (dir() / "home").string()}}, dir());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // The home is closed but for what the profile opens there (here nothing).
  EXPECT_EQ(r.out, "allowed\n");
  EXPECT_NE(r.err.find("outside/denied.txt: Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("home/.gitconfig: Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("outside/new: Permission denied"), std::string::npos) << r.err;
  // A launcher built with ThreadSanitizer runs the sanitizer's own thread, and a process with
  // threads cannot make a user namespace: there it warns that it confines by Landlock alone.
  bool threaded_launcher = false;
#if defined(__SANITIZE_THREAD__)
  threaded_launcher = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  threaded_launcher = true;
#endif
#endif
  if (!threaded_launcher) EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::exists(dir() / "worktree/new"));
  EXPECT_TRUE(stdfs::exists(dir() / "gitdir/new"));
  EXPECT_FALSE(stdfs::exists(dir() / "outside/new"));
}

using testing::run_git;

TEST_F(LauncherConfinement, WithPrivateSettingsTheUsersAgentSettingsStayReadOnly) {
  // What each agent's own launch may no longer write: the user's settings, hooks, plugins and
  // single configuration files, where a run outside the sandbox would find them.
  struct Case {
    std::string agent_type;
    Strings refused;  // below home: the user's settings, conversation stores, data and caches
  };
  const std::vector<Case> cases{
      {"claude-code",
       {".claude/settings.json", ".claude.json", ".config/claude/settings.json", ".npm/_npx/x/index.js",
        ".claude/projects/-other-project/c.jsonl", ".cache/claude-cli-nodejs/x/log.txt"}},
      {"codex", {".codex/config.toml", ".codex/sessions/2026/01/01/rollout-x.jsonl"}},
      {"gemini-cli", {".gemini/settings.json", ".config/gemini/settings.json"}},
      {"opencode",
       {".config/opencode/plugin/p.js", ".opencode/bin/opencode", ".cache/opencode/node_modules/p/index.js",
        ".local/share/opencode/bin/tool", ".local/share/opencode/storage/session/s.json",
        ".local/state/opencode/state.json"}},
  };
  const stdfs::path home = dir() / "home";
  write("home/.claude.json", "{}\n");
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "CODEX_HOME"})
    env.set(name, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_type);
    const stdfs::path own = dir() / "data" / c.agent_type;
    stdfs::create_directories(own);
    SandboxProfile p = build_profile(dir() / "wt", c.agent_type, {}, {});
    use_private_settings(p, own);
    EXPECT_TRUE(p.agent_config_files.empty());
    std::string profile = write_profile("profile-" + c.agent_type + ".json", codec::to_json_text(p));
    std::string script;
    Strings targets;
    for (const auto& r : c.refused) {
      stdfs::create_directories((home / r).parent_path());
      targets.push_back((home / r).string());
    }
    targets.push_back((own / "settings.json").string());
    targets.push_back((own / "projects/-wt/c.jsonl").string());
    for (const auto& t : targets)
      script += "mkdir -p \"$(dirname '" + t + "')\" 2>/dev/null; echo x > '" + t + "' 2>/dev/null && echo '" + t + "';";
    stdfs::create_directories(dir() / "wt");
    ProcessResult r = launch({"--profile", profile, "--", "sh", "-c", script},
                             {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}}, dir() / "wt");
    std::string want = (own / "settings.json").string() + "\n" + (own / "projects/-wt/c.jsonl").string() + "\n";
    EXPECT_EQ(r.out, want) << r.err;
  }
}

TEST_F(LauncherConfinement, HomeIsClosedButForTheAgentsFilesAndToolchainsAndGitReadsItsCopy) {
  testing::HermeticHome git_home;  // the unconfined set-up's git sees no user configuration
  const stdfs::path home = dir() / "home";
  write("home/.ssh/id_test", "secret key\n");
  write("home/.bashrc", "# rc\n");
  write("home/.local/bin/tool", "#!/bin/sh\necho tool-ran\n");
  stdfs::permissions(home / ".local/bin/tool", stdfs::perms::owner_all);
  write("home/.gitconfig", "[user]\n\tname = Agent\n\temail = agent@example.com\n");
  write("home/.claude.json", "{}\n");
  write("home/.local/share/dev.vornelith.app/vornelith.db", "data\n");

  // A bare repository with one commit and a linked worktree of it.
  ASSERT_TRUE(make_bare_repo("repo.git"));
  ASSERT_TRUE(run_git(dir() / "repo.git", {"worktree", "add", "-q", (dir() / "wt").string()}).success());

  // The profile as the application builds it.
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", std::nullopt);
  SandboxProfile p = build_profile(dir() / "wt", "claude-code", {}, {});
  EXPECT_EQ(p.git_dir, stdfs::canonical(dir() / "repo.git/worktrees/wt").string());
  EXPECT_EQ(p.agent_config_files, Strings{(home / ".claude.json").string()});
  // The user's git configuration reaches the agent as the application's copy of it.
  auto git_config = write_git_config_copy(dir() / "data/git-config", p);
  ASSERT_TRUE(git_config);
  p.user_allowed_paths.push_back((dir() / "data/git-config").string());
  std::string profile = write_profile("profile.json", codec::to_json_text(p));
  // The agent's git writes its objects where the application's environment names, as it makes it.
  auto objects = sandbox::env::object_dirs(p);
  ASSERT_TRUE(objects);
  const std::string alternates = vornelith::testing::prepare_agent_objects(*objects);

  ProcessResult r = launch(
      {"--profile", profile, "--", "sh", "-c",
       "cat ~/.ssh/id_test || echo no-key; echo x >> ~/.bashrc || echo no-rc; cat ~/.bashrc || echo no-rc-read; "
       "cat ~/.gitconfig 2>/dev/null || echo no-gitconfig; git config user.name; ~/.local/bin/tool; "
       "echo '{\"a\":1}' > ~/.claude.json && echo claude-json; "
       "cat ~/.local/share/dev.vornelith.app/vornelith.db || echo no-db; touch ~/new 2>/dev/null || echo no-new; "
       "echo two > new.txt; git status --porcelain && git add new.txt && echo added; "
       "git update-ref refs/heads/evil HEAD || echo no-update-ref"},
      {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", git_config->string()},
       {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_OBJECT_DIRECTORY", objects->own.string()},
       {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates}},
      dir() / "wt");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "no-key\nno-rc\nno-rc-read\nno-gitconfig\nAgent\ntool-ran\nclaude-json\nno-db\nno-new\n?? new.txt\nadded\n"
            "no-update-ref\n")
      << r.err;
  EXPECT_EQ(fs::read_file(home / ".bashrc"), "# rc\n");
  EXPECT_EQ(fs::read_file(home / ".claude.json"), "{\"a\":1}\n");
  EXPECT_FALSE(stdfs::exists(dir() / "repo.git/refs/heads/evil"));
  EXPECT_EQ(run_git(dir() / "wt", {"diff", "--cached", "--name-only"}).out, "new.txt\n");

  // A forged ".git" file (an agent rewrote it to name another directory) opens nothing there.
  write("forged/.git", "gitdir: " + (dir() / "outside").string() + "\n");
  stdfs::create_directories(dir() / "outside");
  SandboxProfile forged = build_profile(dir() / "forged", "claude-code", {}, {});
  EXPECT_EQ(forged.git_dir, (dir() / "forged/.git").string());
  std::string forged_profile = write_profile("forged.json", codec::to_json_text(forged));
  r = launch({"--profile", forged_profile, "--", "sh", "-c", "echo x > ../outside/planted || echo refused"},
             {{"HOME", home.string()}}, dir() / "forged");
  EXPECT_EQ(r.out, "refused\n");
  EXPECT_FALSE(stdfs::exists(dir() / "outside/planted"));
}

TEST_F(LauncherConfinement, TheGitLinksCannotBeRewrittenButGitStillWritesItsState) {
  if (!ns::user_namespaces_available()) FAIL() << "this system makes no user namespaces: the git links go untested";
  testing::HermeticHome git_home;
  ASSERT_TRUE(make_bare_repo("repo.git"));
  ASSERT_TRUE(run_git(dir() / "repo.git", {"worktree", "add", "-q", (dir() / "wt").string()}).success());
  const std::string dot_git = fs::read_file(dir() / "wt/.git");
  const stdfs::path git_dir = dir() / "repo.git/worktrees/wt";
  const std::string commondir = fs::read_file(git_dir / "commondir"), gitdir = fs::read_file(git_dir / "gitdir");
  SandboxProfile p = build_profile(dir() / "wt", "claude-code", {}, {});
  // The user's git configuration reaches the agent as the application's copy of it.
  auto git_config = write_git_config_copy(dir() / "data/git-config", p);
  ASSERT_TRUE(git_config);
  p.user_allowed_paths.push_back((dir() / "data/git-config").string());
  std::string profile = write_profile("profile.json", codec::to_json_text(p));
  // The agent's git writes its objects where the application's environment names, as it makes it.
  auto objects = sandbox::env::object_dirs(p);
  ASSERT_TRUE(objects);
  const std::string alternates = vornelith::testing::prepare_agent_objects(*objects);
  ProcessResult r = launch(
      {"--profile", profile, "--", "sh", "-c",
       "g=$(git rev-parse --absolute-git-dir); "
       "echo 'gitdir: /tmp/mine' > .git || echo no-dotgit; echo /tmp/mine > \"$g/commondir\" || echo no-commondir; "
       "echo /tmp/x > \"$g/gitdir\" || echo no-gitdir; mv \"$g/commondir\" \"$g/old\" 2>/dev/null || echo no-move; "
       "rm -f .git 2>/dev/null; [ -f .git ] && echo kept; "
       "echo two > new.txt && git add new.txt && echo added; git update-ref ORIG_HEAD HEAD && "
       "[ -f \"$g/ORIG_HEAD\" ] && echo orig-head; git checkout -q --detach && echo detached"},
      {{"HOME", git_home.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_OBJECT_DIRECTORY", objects->own.string()},
       {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates}},
      dir() / "wt");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no-dotgit\nno-commondir\nno-gitdir\nno-move\nkept\nadded\norig-head\ndetached\n") << r.err;
  EXPECT_EQ(fs::read_file(dir() / "wt/.git"), dot_git);
  EXPECT_EQ(fs::read_file(git_dir / "commondir"), commondir);
  EXPECT_EQ(fs::read_file(git_dir / "gitdir"), gitdir);
  EXPECT_EQ(run_git(dir() / "wt", {"diff", "--cached", "--name-only"}).out, "new.txt\n");
}

TEST_F(LauncherConfinement, CredentialStoresAndOtherSessionsWorktreesStayClosed) {
  testing::HermeticHome git_home;  // the unconfined set-up's git sees no user configuration
  const stdfs::path home = dir() / "home";
  const Strings credentials{".ssh/id_test",           ".gnupg/private-keys-v1.d/key", ".aws/credentials",
                            ".azure/msal_token_cache.json", ".config/gcloud/credentials.db",
                            ".config/gh/hosts.yml",   ".git-credentials",   ".netrc",
                            ".docker/config.json",    ".kube/config",       ".password-store/mail.gpg",
                            ".local/share/keyrings/login.keyring"};
  for (const auto& c : credentials) write("home/" + c, "secret\n");
  write("home/.config/editor/settings", "readable\n");

  // The session store away from its default place (VORNELITH_HOME), with two sessions' worktrees of
  // one bare repository and the shim directory.
  const stdfs::path store = home / "stores/vornelith";
  ASSERT_TRUE(make_bare_repo(store / "repos/o/n"));
  for (const char* sid : {"mine", "other"})
    ASSERT_TRUE(run_git(store / "repos/o/n", {"worktree", "add", "-q", (store / "w" / sid).string()}).success());
  stdfs::path shim = write("home/stores/vornelith/shims/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n");
  stdfs::permissions(shim, stdfs::perms::owner_all);

  testing::ScopedEnv env;
  env.set("HOME", home.string());
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.set(name, std::nullopt);
  env.set("VORNELITH_HOME", store.string());
  std::string script;
  for (const auto& c : credentials) script += "cat ~/" + c + " >/dev/null 2>&1 && echo 'read " + c + "'; ";
  script +=
      "cat ../other/file.txt 2>/dev/null || echo no-other; cat file.txt; cat ~/.config/editor/settings 2>/dev/null || echo editor-closed; "
      "git status --porcelain && echo git-ok";
  auto run_agent = [&](const Strings& allowed_paths) {
    settings::SandboxConfig config;
    config.allowed_paths = allowed_paths;
    SandboxProfile p = build_profile(store / "w/mine", "claude-code", config, {});
    EXPECT_EQ(p.store_home, store.string());
    p.tool_dirs.push_back((store / "shims").string());  // as the spawn adds the shim's directory
    std::string profile = write_profile("profile.json", codec::to_json_text(p));
    // The launcher's environment is the agent's clean one, without VORNELITH_HOME.
    return launch({"--profile", profile, "--", "sh", "-c", script},
                  {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_CACHE_HOME", std::nullopt}, {"VORNELITH_HOME", std::nullopt},
                   {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"PATH", (store / "shims").string() + ":/usr/bin:/bin"}},
                  store / "w/mine");
  };
  ProcessResult r = run_agent({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The rest of the home is closed, another tool's settings too.
  EXPECT_EQ(r.out, "no-other\none\neditor-closed\ngit-ok\n") << r.err;

  // What the user lists in the allowed paths stays readable.
  r = run_agent({"~/.netrc", "~/.config/gh"});
  EXPECT_EQ(r.out, "read .config/gh/hosts.yml\nread .netrc\nno-other\none\neditor-closed\ngit-ok\n") << r.err;
}

// Every process below `root` now (the root left out).
std::set<pid_t> processes_below(pid_t root) {
  const auto tree = proc::parents();
  std::set<pid_t> below{root};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [pid, parent] : tree)
      if (below.count(parent) && below.insert(pid).second) more = true;
  }
  below.erase(root);
  return below;
}

// Starts `args` (the program first) as a child of this process; its pid, or -1.
pid_t fork_exec(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Whether the child `pid` ended within `tries` looks 10 ms apart; one that did not is killed and
// reaped, so that no test leaves it behind.
bool reaped_within(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

bool running(pid_t pid) {
  auto stat = proc::read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// A launcher whose program is gone without it noticing (here: held stopped, its command's
// processes too) is recorded where it was told; the program's next start ends its whole tree, the
// stopped processes included. A record whose process is another (its start time differs) ends
// nothing; the starting program's own launchers' records are left alone. With the namespaces and
// without.
TEST(LauncherProgram, ALauncherLeftRunningIsEndedWithItsWholeTreeByItsRecord) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  const stdfs::path records = dir / "records";
  using Args = std::vector<std::string>;
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    std::vector<std::string> args{testing::launcher_program().string(), "--record", records.string()};
    args.insert(args.end(), mode.begin(), mode.end());
    for (const char* a : {"--profile", profile.c_str(), "--", "sh", "-c", "sleep 1000 & setsid sleep 1000 & exec sleep 1000"})
      args.emplace_back(a);
    const pid_t pid = fork_exec(args);
    ASSERT_GE(pid, 0);
    const stdfs::path file = launcher_record::file_of(records, pid);
    std::set<pid_t> tree;
    for (int i = 0; i < 200 && tree.size() < 3; ++i) {
      ::usleep(20'000);
      tree = processes_below(pid);
    }
    ASSERT_TRUE(stdfs::exists(file)) << "no record written";
    ASSERT_GE(tree.size(), 3u) << "the command's processes did not start";
    auto record = codec::from_json_text<launcher_record::Record>(fs::read_file(file));
    EXPECT_EQ(record.parent, ::getpid());
    EXPECT_EQ(record.worktree, dir.path().string());
    EXPECT_TRUE(launcher_record::still_running(record));
    ::kill(pid, SIGSTOP);
    for (pid_t p : tree) ::kill(p, SIGSTOP);

    // The starting program's own, and another process under a recorded pid: nothing ended.
    EXPECT_TRUE(launcher_record::end_leftovers(records, ::getpid()).empty());
    EXPECT_TRUE(stdfs::exists(file));
    launcher_record::Record other = record;
    other.pid = ::getpid();
    launcher_record::write(records / "other", other);
    EXPECT_TRUE(launcher_record::end_leftovers(records / "other", 1).empty());
    EXPECT_TRUE(stdfs::is_empty(records / "other"));

    const auto ended = launcher_record::end_leftovers(records, 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], record);
    EXPECT_FALSE(stdfs::exists(file));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (pid_t p : tree) {
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = !running(p);
        if (!gone) ::usleep(10'000);
      }
      EXPECT_TRUE(gone) << p << " outlived its launcher's end";
    }
  }
}

// The launcher watches the program that started it (--parent, its parent): once that is gone the
// sandbox ends, its command's detached processes too. Named wrongly (not its parent), it refuses
// to start.
TEST(LauncherProgram, TheSandboxEndsWithTheProgramThatStartedIt) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  ProcessResult refused = launch({"--parent", "2", "--profile", profile, "--", "true"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("The program that started the sandbox has ended"), std::string::npos) << refused.err;

  using Args = std::vector<std::string>;
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    // A middle process stands for the program: it starts the launcher and reports its pid.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::vector<std::string> args{testing::launcher_program().string()};
    args.insert(args.end(), mode.begin(), mode.end());
    for (const char* a : {"--profile", profile.c_str(), "--", "sh", "-c",
                          "trap '' HUP TERM; sleep 1000 & setsid sleep 1000 & exec sleep 1000"})
      args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(report[0]);
      pid_t launcher = ::fork();
      if (launcher == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      (void)!::write(report[1], &launcher, sizeof launcher);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t launcher = -1;
    ASSERT_EQ(::read(report[0], &launcher, sizeof launcher), static_cast<ssize_t>(sizeof launcher));
    ::close(report[0]);
    std::set<pid_t> tree;
    for (int i = 0; i < 200 && tree.size() < 3; ++i) {
      ::usleep(20'000);
      tree = processes_below(launcher);
    }
    ASSERT_GE(tree.size(), 3u) << "the command's processes did not start";
    // Held as a forced checkout holds them: the launcher and, with the namespaces, its own
    // children (the namespace's init, the connector) go on.
    for (pid_t p : tree)
      if (mode.empty() ? proc::read_stat(p).value_or(proc::ProcessStat{}).parent != launcher : true) ::kill(p, SIGSTOP);
    tree.insert(launcher);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    for (pid_t p : tree) {
      bool gone = false;
      for (int i = 0; i < 500 && !gone; ++i) {
        gone = !running(p);
        if (!gone) ::usleep(10'000);
      }
      EXPECT_TRUE(gone) << p << " outlived the program";
    }
  }
}

// A sandboxed command's detached processes end with its terminal: when the command ends by
// itself, when a hang-up (handed on to it) ends it, and when the program force-ends the terminal
// (SIGQUIT to the launcher, as the terminal's kill sends it to a sandboxed one, whatever the
// command ignores). With the namespaces and without.
TEST(LauncherProgram, DetachedProcessesEndWithTheTerminal) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  struct Case {
    const char* name;
    std::string command;
    int signal;  // sent to the launcher once the command's processes run; 0: none
  };
  const std::vector<Case> cases = {
      {"the command ends", "setsid sleep 1000 & sleep 1", 0},
      {"hung up", "setsid sleep 1000 & exec sleep 1000", SIGHUP},
      {"force-ended", "trap '' HUP TERM QUIT; setsid sleep 1000 & exec sleep 1000", SIGQUIT},
  };
  using Args = std::vector<std::string>;
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(mode) + " " + c.name);
      std::vector<std::string> args{testing::launcher_program().string()};
      args.insert(args.end(), mode.begin(), mode.end());
      for (const std::string& a : {std::string("--profile"), profile, std::string("--"), std::string("sh"),
                                   std::string("-c"), c.command})
        args.push_back(a);
      const pid_t launcher = fork_exec(args);
      ASSERT_GE(launcher, 0);
      std::set<pid_t> tree;
      for (int i = 0; i < 200 && tree.size() < 2; ++i) {
        ::usleep(20'000);
        tree = processes_below(launcher);
      }
      ASSERT_GE(tree.size(), 2u) << "the command's processes did not start";
      if (c.signal) ::kill(launcher, c.signal);
      EXPECT_TRUE(reaped_within(launcher, 500)) << "the launcher did not end";
      for (pid_t p : tree) {
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
          gone = !running(p);
          if (!gone) ::usleep(10'000);
        }
        std::string cmdline;
        try {
          cmdline = fs::read_file("/proc/" + std::to_string(p) + "/cmdline");
          const std::string st = fs::read_file("/proc/" + std::to_string(p) + "/status");
          for (const char* key : {"PPid:", "NSpid:", "State:"}) {
            const size_t at = st.find(key);
            if (at != std::string::npos) cmdline += " | " + st.substr(at, st.find('\n', at) - at);
          }
        } catch (const std::exception&) {
        }
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        EXPECT_TRUE(gone) << p << " (" << cmdline << ") outlived its terminal";
        if (!gone) ::kill(p, SIGKILL);
      }
    }
  }
}

// A command that leaves a process that forks and exits as fast as it can, its child doing the
// same for ever, ends with its terminal: each one found is stopped before the tree is killed, and
// no look gives up on it (with the namespaces their init's end does it). Each one of the chain
// writes a beat file, so that one left running shows even where it lives too briefly to be seen
// in the process table; the chain ends by itself once the test's directory is gone (or after two
// minutes).
TEST(LauncherProgram, AProcessThatForksAndExitsForEverEndsWithTheTerminal) {
  testing::TempDir dir;
  std::string profile = profile_at(dir, "p.json", codec::to_json_text(full_profile(dir.path().string())));
  const stdfs::path hops = dir / "hops", beat = hops / "beat";
  // perl: dash counts the depth of a function that calls itself in the background, and perl forks
  // faster than a shell.
  const std::string chain =
      "perl -e 'my $end = time + 120; while (-d $ARGV[0] && time < $end) { exit if fork; open(my $f, \">\", $ARGV[1]) }' '" +
      hops.string() + "' '" + beat.string() + "' & sleep 0.5";
  for (const Args& mode : {Args{}, Args{"--no-namespaces"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    stdfs::create_directories(hops);
    std::vector<std::string> args{testing::launcher_program().string()};
    args.insert(args.end(), mode.begin(), mode.end());
    for (const std::string& a : {std::string("--profile"), profile, std::string("--"), std::string("sh"),
                                 std::string("-c"), chain})
      args.push_back(a);
    const pid_t launcher = fork_exec(args);
    ASSERT_GE(launcher, 0);
    EXPECT_TRUE(reaped_within(launcher, 3000)) << "the launcher did not end";
    EXPECT_TRUE(stdfs::exists(beat)) << "the chain never ran";
    std::error_code ec;
    stdfs::remove(beat, ec);
    ::usleep(300'000);
    EXPECT_FALSE(stdfs::exists(beat)) << "the chain outlived its terminal";
    stdfs::remove_all(hops, ec);  // an escaped chain ends
  }
}

}  // namespace
}  // namespace vornelith::sandbox::launcher
