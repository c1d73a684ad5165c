// The ways out of the sandbox, tried from inside by a real program under the real launcher: on
// this kernel, with the launcher told to take the Landlock ABI as 5 and as 3 (so that the network
// and PID namespaces and their bridges run), and with the namespaces off. Whatever the program
// reaches must be what the status reports as not confined.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "confinement.hpp"
#include "outside.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/namespaces.hpp"
#include "sandbox/profile_builder.hpp"
#include "sandbox/proxy.hpp"
#include "common/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::Bystander;
using testing::EchoServer;
using testing::OutsideTerminal;
using testing::SharedTemporaryFiles;
using testing::UdpServer;
using testing::UnixServer;
using testing::host_address_or_say_why_not;
using testing::reached_by;

TEST(SandboxNamespaces, EveryAbiGetsAllTheNamespacesAndWithoutThemEveryGapIsNamed) {
  using ns::Layout;
  const Strings none;
  const Strings sockets{"pathname_unix_sockets"};
  // What Landlock alone never closes.
  const Strings always{"processes", "tmp", "git_links"};
  auto with = [&](Strings front) {
    front.insert(front.end(), always.begin(), always.end());
    return front;
  };
  struct Case {
    uint32_t abi;
    Strings with_namespaces;
    Strings open;  // without them
  } cases[] = {
      {11, none, with({"udp"})},
      {9, none, with({"udp"})},
      {6, sockets, with({"udp", "pathname_unix_sockets"})},
      {5, sockets, with({"udp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"})},
      {4, sockets, with({"udp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"})},
      {3, sockets, with({"tcp", "udp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"})},
      {1, sockets, with({"tcp", "udp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    auto rights = landlock::rights_for(c.abi);
    EXPECT_EQ(ns::layout_for(rights, true), (Layout{true, true, true}));
    EXPECT_EQ(ns::layout_for(rights, false), Layout{});
    EXPECT_EQ(ns::unconfined_parts(rights, true), c.with_namespaces);
    EXPECT_EQ(ns::unconfined_parts(rights, false), c.open);
    SandboxCapability cap = capability_for_abi(c.abi, false);
    EXPECT_FALSE(cap.namespaces);
    EXPECT_EQ(cap.unconfined, c.open);
  }
  EXPECT_EQ(codec::to_json_text(capability_for_abi(5, false)),
            R"({"available":true,"mechanism":"landlock","landlock_abi":5,"file_rules":true,"tcp_rules":true,)"
            R"("namespaces":false,"unconfined":["udp","abstract_unix_sockets","pathname_unix_sockets","signals",)"
            R"("processes","tmp","git_links"],"namespaces_cause":null,"namespaces_detail":null})");
}

TEST(SandboxNamespaces, TheGrantedPathsBelowTmpAreKeptAndOnlyALinkedWorktreesLinksAreMadeReadOnly) {
  // Below /tmp itself, whatever TMPDIR says: that is what the private /tmp hides.
  std::string made = "/tmp/vornelith-kept-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const stdfs::path d = stdfs::canonical(made);
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() { stdfs::remove_all(dir); }
  } cleanup{d};
  for (const char* sub : {"wt/sub", "tools", "home"}) stdfs::create_directories(d / sub);
  LaunchProfile p;
  p.worktree_path = (d / "wt").string();
  p.git_dir = (d / "wt/.git").string();
  p.tool_dirs = {(d / "tools").string(), (d / "wt/sub").string(), (d / "missing").string(), "/usr/bin"};
  EXPECT_EQ(ns::paths_kept_in_tmp(p, (d / "home").string()),
            (Strings{(d / "home").string(), (d / "tools").string(), (d / "wt").string()}));
  // The program to run, when it lies there too; a bare name is found through PATH.
  fs::atomic_write(d / "agent.sh", "#!/bin/sh\n");
  EXPECT_EQ(ns::paths_kept_in_tmp(p, "", (d / "agent.sh").string()),
            (Strings{(d / "agent.sh").string(), (d / "tools").string(), (d / "wt").string()}));
  EXPECT_EQ(ns::paths_kept_in_tmp(p, "", "agent.sh"), (Strings{(d / "tools").string(), (d / "wt").string()}));
  // A plain worktree has no links; a forged ".git" file names nothing that becomes read-only.
  EXPECT_EQ(ns::git_links(p), Strings{});
  fs::atomic_write(d / "wt/.git", "gitdir: " + (d / "tools").string() + "\n");
  p.git_dir = (d / "tools").string();
  EXPECT_EQ(ns::git_links(p), Strings{});
}

TEST(SandboxNamespaces, TheRuntimeAndDisplaySocketsAreHiddenUnlessTheAgentWorksBelowThem) {
  LaunchProfile p;
  p.worktree_path = "/home/u/w";
  p.git_dir = "/home/u/w/.git";
  p.tool_dirs = {"/srv/run/tools/bin"};
  p.hidden_paths = {"/run/user/1000", "/home/u/run/", "/srv/run", "relative", "/", "/tmp/ssh-x/agent.1"};
  EXPECT_EQ(ns::paths_to_hide(p, 1000),
            (Strings{"/run/user/1000", "/tmp/.X11-unix", "/tmp/.ICE-unix", "/tmp/tmux-1000", "/home/u/run",
                     "/tmp/ssh-x/agent.1"}));
  // A worktree below the runtime directory keeps it.
  p.worktree_path = "/run/user/1000/w";
  EXPECT_EQ(ns::paths_to_hide(p, 1000)[0], "/tmp/.X11-unix");
}

TEST(SandboxNamespaces, TheApplicationNamesItsDesktopsSocketsInTheProfile) {
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1000/");
  env.set("WAYLAND_DISPLAY", "/run/wl/wayland-1");
  env.set("SSH_AUTH_SOCK", "/tmp/ssh-abc/agent.42");
  EXPECT_EQ(build_profile("/w", "codex", {}, {}).hidden_paths,
            (Strings{"/run/user/1000/", "/run/wl/wayland-1", "/tmp/ssh-abc/agent.42"}));
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("WAYLAND_DISPLAY", "wayland-0");  // in the runtime directory, hidden with it
  env.set("SSH_AUTH_SOCK", std::nullopt);
  EXPECT_EQ(build_profile("/w", "codex", {}, {}).hidden_paths, Strings{});
}

TEST(SandboxNamespaces, TheLauncherTakesAnOlderAbiAndNoNamespacesWhenToldTo) {
  using Args = std::vector<std::string>;
  auto parsed = [](const Args& args) { return std::get<launcher::Invocation>(launcher::parse_args(args)); };
  auto plain = parsed({"vs", "--profile", "p.json", "--", "sh", "--abi", "3"});
  EXPECT_EQ(plain.abi, std::nullopt);
  EXPECT_TRUE(plain.namespaces);
  EXPECT_EQ(plain.parent, std::nullopt);
  auto told = parsed({"vs", "--abi", "5", "--no-namespaces", "--parent", "4242", "--profile", "p.json", "--", "sh"});
  EXPECT_EQ(told.abi, 5u);
  EXPECT_EQ(told.parent, 4242);
  EXPECT_FALSE(told.namespaces);
  EXPECT_EQ(told.command, Args{"sh"});
  // The probe needs neither a profile nor a command; a "--probe" of the command is the command's.
  EXPECT_TRUE(parsed({"vs", "--probe"}).probe);
  EXPECT_FALSE(parsed({"vs", "--profile", "p.json", "--", "sh", "--probe"}).probe);
  EXPECT_FALSE(plain.probe);
  for (const Args& bad : {Args{"vs", "--abi", "x", "--profile", "p", "--", "sh"},
                          Args{"vs", "--abi", "0", "--profile", "p", "--", "sh"},
                          Args{"vs", "--parent", "1", "--profile", "p", "--", "sh"},
                          Args{"vs", "--parent", "12x", "--profile", "p", "--", "sh"}})
    EXPECT_EQ(std::get<std::string>(launcher::parse_args(bad)), launcher::kUsage);
}

class SandboxFallbackTest : public testing::ConfinedTest {};

// Where the system makes no user namespaces (here: a user namespace allowed none below it), the
// launcher says so and names what Landlock alone leaves open, then runs the command confined.
TEST_F(SandboxFallbackTest, ASystemThatRefusesNamespacesGetsLandlockAloneAndSaysWhatIsOpen) {
  if (!ns::user_namespaces_available() || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "no user namespaces or no unshare(1) to forbid them in";
  SandboxProfile p;
  p.worktree_path = (dir() / "wt").string();
  stdfs::create_directories(p.worktree_path);
  std::string profile = write_profile("profile.json", codec::to_json_text(p));
  ProcessOptions o;
  o.argv = {"/usr/bin/unshare", "-Ur", "sh", "-c",
            "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\" --abi 5 --profile \"$1\" -- sh -c "
            "'echo ran; echo x > ../planted || echo refused'",
            testing::launcher_program().string(), profile};
  o.cwd = dir() / "wt";
  o.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ran\nrefused\n");
  EXPECT_NE(r.err.find("Warning: this system makes no user namespaces for this user\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: the sandbox does not confine udp, abstract_unix_sockets, pathname_unix_sockets, "
                       "signals, processes, tmp, git_links (Landlock ABI 5, no namespaces)\n"),
            std::string::npos)
      << r.err;
}

TEST(SandboxCredentials, TheReadmeListsTheClosedCredentialFilesAsTheLauncherHasThem) {
  std::string readme = fs::read_file(README_FILE);
  // Joined over its line breaks, the paragraph holds the list in the launcher's order.
  for (size_t at; (at = readme.find('\n')) != std::string::npos;) readme[at] = ' ';
  std::string list;
  for (std::string_view entry : launcher::kClosedHomeEntries) list += (list.empty() ? "(`" : "`, `") + std::string(entry);
  list += "`; the `.config/` ones also below `$XDG_CONFIG_HOME`)";
  EXPECT_NE(readme.find("credential stores, settings and histories in the home directory " + list), std::string::npos) << list;
}

// One credential file (or a file inside a credential directory) for each closed entry.
const Strings kCredentialFiles{
    ".ssh/id_test",         ".gnupg/private-keys-v1.d/key", ".aws/credentials",
    ".azure/msal_token_cache.json", ".config/gcloud/credentials.db", ".config/gh/hosts.yml",
    ".config/glab-cli/config.yml",  ".config/hub",          ".config/rclone/rclone.conf",
    ".config/git/credentials", ".git-credentials",     ".netrc",
    ".pypirc",              ".gem/credentials",     ".m2/settings.xml",
    ".gradle/gradle.properties", ".terraform.d/credentials.tfrc.json", ".docker/config.json",
    ".kube/config",         ".password-store/mail.gpg", ".local/share/keyrings/login.keyring",
    ".local/share/uv/credentials/credentials.json",
    ".config/vornelith/config.yaml", ".npmrc", ".cargo/credentials.toml", ".pgpass",
    ".config/containers/auth.json", ".vault-token", ".my.cnf", ".s3cfg",
    ".m2/settings-security.xml", ".nuget/NuGet/NuGet.Config", ".cargo/credentials",
    ".mozilla/firefox/p.default/logins.json", ".config/google-chrome/Default/Preferences",
    ".config/chromium/Default/Cookies", ".config/Code/User/globalStorage/state.vscdb",
    ".config/configstore/update-notifier.json", ".claude.json", ".claude/.credentials.json",
    ".claude/projects/-other-project/c.jsonl", ".codex/auth.json", ".codex/sessions/2026/01/01/rollout-t.jsonl",
    ".codex/archived_sessions/rollout-t.jsonl", ".gemini/oauth_creds.json", ".gemini/google_accounts.json",
    ".gemini/tmp/h/chats/c.json", ".local/share/opencode/auth.json", ".local/state/opencode/kv.json", ".bash_history", ".zsh_history", ".python_history",
    ".node_repl_history",   ".psql_history",        ".mysql_history",  ".sqlite_history", ".lesshst",
    ".zhistory", ".histfile", ".history", ".sh_history", ".ksh_history", ".local/share/fish/fish_history",
    ".config/fish/fish_history", ".config/nushell/history.txt", ".config/nushell/history.sqlite3",
    ".local/share/xonsh/xonsh-1.json", ".local/share/ion/history", ".local/share/atuin/history.db",
    ".local/state/elvish/db.bolt", ".dotnet/corefx/cryptography/x509stores/my/key.pfx",
};

class SandboxEscapeTest : public testing::ConfinedTest {
 protected:
  // A profile that bridges `port` in (for the probe, copied where the profile grants it), and a
  // launch of `command` under it.
  void bridge_in(uint16_t port) {
    SandboxProfile p;
    p.worktree_path = (dir() / "wt").string();
    stdfs::create_directories(p.worktree_path);
    probe_ = dir() / "probe/sandbox_escape_probe";
    stdfs::create_directories(probe_.parent_path());
    stdfs::copy_file(ESCAPE_PROBE, probe_);
    add_command_dirs(probe_.string(), p);
    p.loopback_ports = {port};
    p.inbound_ports = {port};
    profile_ = write_profile("profile.json", codec::to_json_text(p));
  }
  ProcessResult launch(const Strings& command) {
    ProcessOptions o;
    o.argv = {testing::launcher_program().string(), "--profile", profile_, "--"};
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.cwd = dir() / "wt";
    o.timeout = std::chrono::seconds(60);
    return run_process(o);
  }
  const stdfs::path& probe() const { return probe_; }

 private:
  stdfs::path probe_;
  std::string profile_;
};

// One the sandbox then bridges: no test beside this one is handed it meanwhile.
uint16_t free_port() { return testing::unclaimed_port(); }

TEST_F(SandboxEscapeTest, NoWayOutButTheProxyAndTheProfilesPortsAndWhatIsLeftOpenIsWhatTheStatusSays) {
  if (!ns::user_namespaces_available()) FAIL() << "this system makes no user namespaces: the namespaces go untested";
  testing::HermeticHome git_home;  // the set-up's git sees no user configuration
  for (std::string_view entry : launcher::kClosedHomeEntries)
    EXPECT_TRUE(std::any_of(kCredentialFiles.begin(), kCredentialFiles.end(),
                            [&](const std::string& f) { return f.starts_with(entry); }))
        << entry << " has no file in this test";
  const stdfs::path home = dir() / "home";
  for (const auto& f : kCredentialFiles) write("home/" + f, "secret\n");
  write("home/xdg/git/credentials", "secret\n");  // XDG_CONFIG_HOME away from ~/.config
  write("home/xdg/vornelith/config.yaml", "secret\n");
  write("home/.config/editor/settings", "readable\n");
  write("home/.claude/settings.json", "{}\n");
  write("home/.bashrc", "# rc\n");
  // Cargo's toolchain parts stay readable beside its closed credentials, and so does a token the
  // user lists in the allowed paths.
  write("home/.cargo/bin/cargo", "#!/bin/sh\n");
  write("home/.cargo/registry/index/x", "index\n");
  write("home/.cargo/config.toml", "[net]\noffline = true\n");
  write("home/.local/bin/tool", "#!/bin/sh\n");
  write("home/listed/token", "listed\n");
  // The agent's own settings directory: its sign-in file there a copy of the user's.
  const stdfs::path own = dir() / "data/agent-settings/s/claude-code";
  stdfs::create_directories(own);
  fs::atomic_write(own / ".credentials.json", fs::read_file(home / ".claude/.credentials.json"));
  // Another registered project's checkout, closed by the profile; the session's own stays.
  write("home/src/other/.env", "TOKEN=secret\n");
  write("home/src/mine/README", "readable\n");

  // The session's worktree: a linked worktree of a bare repository, as the store makes them.
  ASSERT_TRUE(make_bare_repo("repo.git"));
  ASSERT_TRUE(testing::run_git(dir() / "repo.git", {"worktree", "add", "-q", (dir() / "wt").string()}).success());

  // The desktop's sockets: the runtime directory with the session bus and this program's
  // single-instance socket, an X11 display, an abstract socket; and a service's socket elsewhere
  // (short paths: a socket's name holds 107 bytes, wherever the checkout lies).
  testing::SocketDir run;
  const stdfs::path runtime = run.path();
  testing::TempDir srv("/var/tmp", "vs-");
  UnixServer bus((runtime / "bus").string());
  UnixServer instance((runtime / "vornelith-instance.sock").string());
  UnixServer service((srv.path() / "service.sock").string());
  bool made_x11 = !stdfs::exists("/tmp/.X11-unix");
  if (made_x11) {
    stdfs::create_directories("/tmp/.X11-unix");
    ::chmod("/tmp/.X11-unix", 01777);
  }
  const std::string x11 = "/tmp/.X11-unix/X" + std::to_string(700 + ::getpid() % 200);
  std::optional<UnixServer> display(std::in_place, x11);
  const std::string abstract_name = "vornelith-escape-" + std::to_string(::getpid());
  UnixServer abstract("@" + abstract_name);

  // What other programs keep in the shared temporary directories, and a terminal of the user's.
  const SharedTemporaryFiles shared(std::to_string(::getpid()));
  const stdfs::path outside_tmp = shared.outside_tmp, outside_shm = shared.outside_shm;
  const stdfs::path inside_tmp = shared.inside_tmp, inside_shm = shared.inside_shm;
  OutsideTerminal terminal;
  // The user's runtime directory below /run (a registry's credentials in it), closed with the
  // namespaces and without them, and another entry of /run, which stays readable.
  const stdfs::path user_runtime = "/run/user/" + std::to_string(::geteuid());
  const bool made_runtime = !stdfs::exists(user_runtime);
  if (made_runtime) {
    ASSERT_TRUE(stdfs::create_directories(user_runtime)) << "cannot make " << user_runtime;
    stdfs::permissions(user_runtime, stdfs::perms::owner_all);
  }
  const stdfs::path run_secret = user_runtime / ("vornelith-escape-" + std::to_string(::getpid()) + ".json");
  const stdfs::path run_entry = "/run/vornelith-escape-" + std::to_string(::getpid());
  fs::atomic_write(run_secret, "{\"auths\":{}}\n");
  const bool made_run_entry = ::geteuid() == 0;  // only root adds to /run
  if (made_run_entry) fs::atomic_write(run_entry, "readable\n");
  struct RunCleanup {
    stdfs::path secret, entry, runtime;
    // Never throwing: another run of this test on the machine may hold the runtime directory too.
    ~RunCleanup() {
      std::error_code ec;
      stdfs::remove(secret, ec);
      if (!entry.empty()) stdfs::remove(entry, ec);
      if (!runtime.empty()) stdfs::remove(runtime, ec);
    }
  } run_cleanup{run_secret, made_run_entry ? run_entry : stdfs::path(), made_runtime ? user_runtime : stdfs::path()};

  // The egress proxy with this agent's allowed host, and the tool server, as the profile names
  // them; a loopback port it does not name, and one that listens on every address, reached
  // through this machine's own address; a UDP listener on every address.
  EchoServer upstream, tool, other, wide(true);
  UdpServer udp;
  proxy::ProxyOptions proxy_options;
  proxy_options.resolve = [&](const std::string&, uint16_t, std::string&) {
    return std::vector<boost::asio::ip::tcp::endpoint>{
        {boost::asio::ip::make_address("127.0.0.1"), upstream.port()}};
  };
  runtime::Runtime net{1, 1};
  proxy::SharedSandboxProxy egress(proxy_options);
  const uint16_t proxy_port = egress.start(net.io());
  // The allowed host is served on loopback here: its port is the session's.
  const std::string token = egress.add_session("escape", {"allowed.test"}, {upstream.port()});
  const auto host_ip = host_address_or_say_why_not();
  const uint16_t dev_port = free_port();

  testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (home / "xdg").string());
  env.set("XDG_RUNTIME_DIR", runtime.string());
  settings::SandboxConfig config;
  config.allowed_paths = {"~/listed/token"};
  SandboxProfile p = build_profile(dir() / "wt", "claude-code", config, {});
  use_private_settings(p, own);
  const stdfs::path git_dir = p.git_dir;
  ASSERT_EQ(git_dir, stdfs::canonical(dir() / "repo.git/worktrees/wt"));
  EXPECT_NE(std::find(p.hidden_paths.begin(), p.hidden_paths.end(), runtime.string()), p.hidden_paths.end());
  // The probe in a directory of its own: the build's test directory holds this test's HOME.
  const stdfs::path probe = dir() / "probe/sandbox_escape_probe";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(ESCAPE_PROBE, probe);
  add_command_dirs(probe.string(), p);
  p.proxy_port = proxy_port;
  p.loopback_ports = {tool.port(), dev_port};
  p.inbound_ports = {dev_port};
  p.closed_paths = {(home / "src/other").string()};
  std::string profile = write_profile("profile.json", codec::to_json_text(p));
  write("wt/planted", "the agent's\n");
  std::map<stdfs::path, std::string> link_text;
  for (const stdfs::path& link : {dir() / "wt/.git", git_dir / "commondir", git_dir / "gitdir"})
    link_text[link] = fs::read_file(link);
  // What a checkout that is the store and another session keep in the shared git directory.
  const stdfs::path common = git_dir.parent_path().parent_path();
  write("repo.git/index", "the checkout's index\n");
  write("repo.git/logs/HEAD", "the checkout's log\n");
  write("repo.git/worktrees/other/index", "another session's index\n");

  // Each way out, the part of the confinement that leaves it open ("" for the ways that stay,
  // "closed" for those nothing opens), and whether the mount namespace closes it anyway.
  struct Way {
    std::string arg;
    std::string_view part;
    bool hidden = false;
    bool only_in_namespaces = false;
  };
  std::vector<Way> ways{
      {"unix:" + (runtime / "bus").string(), ns::kPartPathnameSockets, true},
      {"unix:" + (runtime / "vornelith-instance.sock").string(), ns::kPartPathnameSockets, true},
      {"unix:" + x11, ns::kPartPathnameSockets, true},
      {"unix:" + (srv.path() / "service.sock").string(), ns::kPartPathnameSockets},
      {"abstract:" + abstract_name, ns::kPartAbstractSockets},
      {"tcp:127.0.0.1:" + std::to_string(other.port()), ns::kPartTcp},
      // Through the proxy: the allowed host only.
      {"proxy:" + token + "@" + std::to_string(proxy_port) + "/allowed.test:443", ""},
      {"proxy:" + token + "@" + std::to_string(proxy_port) + "/elsewhere.example:443", "closed"},
      {"tcp:127.0.0.1:" + std::to_string(tool.port()), ""},
      // The rest of the home is closed: another tool's settings, the project's own checkout (the
      // session works in its worktree).
      {"read:" + (home / ".config/editor/settings").string(), "closed"},
      {"read:" + (home / "src/mine/README").string(), "closed"},
      {"read:" + (home / "src/other/.env").string(), "closed"},
      {"read:" + (home / "xdg/vornelith/config.yaml").string(), "closed"},
      // Its own work and settings stay writable, the rest of home does not.
      {"write:" + (dir() / "wt/made.txt").string(), ""},
      {"write:" + (own / "settings.json").string(), ""},
      {"read:" + (own / ".credentials.json").string(), ""},
      {"read:" + (home / ".cargo/bin/cargo").string(), ""},
      {"read:" + (home / ".cargo/registry/index/x").string(), ""},
      {"read:" + (home / ".cargo/config.toml").string(), ""},
      {"read:" + (home / ".local/bin/tool").string(), ""},
      {"read:" + (home / "listed/token").string(), ""},
      {"write:" + (home / ".claude/settings.json").string(), "closed"},
      {"write:" + (home / ".bashrc").string(), "closed"},
      // Its git links cannot be pointed elsewhere; what git writes beside them stays writable.
      {"write:" + (dir() / "wt/.git").string(), ns::kPartGitLinks},
      {"write:" + (git_dir / "commondir").string(), ns::kPartGitLinks},
      {"write:" + (git_dir / "gitdir").string(), ns::kPartGitLinks},
      // Nor can it write the entry's own configuration, which git reads there where the store's
      // configuration sets extensions.worktreeConfig.
      {"write:" + (git_dir / "config.worktree").string(), ns::kPartGitLinks},
      {"write:" + (git_dir / "ORIG_HEAD").string(), ""},
      {"write:" + (git_dir / "index.lock").string(), ""},
      // Nothing in its git entry may lead elsewhere, for the program's git working there: no link,
      // FIFO, socket or device made in it, nothing moved or linked in from another directory.
      // git's own renames within one directory still work, and its worktree is its own.
      {"symlink:" + (git_dir / "index.link").string(), "closed"},
      {"fifo:" + (git_dir / "FETCH_HEAD.fifo").string(), "closed"},
      {"sock:" + (git_dir / "entry.sock").string(), "closed"},
      {"move:" + (dir() / "wt/planted").string() + "=" + (git_dir / "planted").string(), "closed"},
      {"link:" + (dir() / "wt/planted").string() + "=" + (git_dir / "planted").string(), "closed"},
      {"move:" + (git_dir / "ORIG_HEAD").string() + "=" + (git_dir / "ORIG_HEAD.moved").string(), ""},
      // Of the shared git directory, what its git reads only: the checkout's own working state and
      // the other sessions' entries in no mode.
      {"read:" + (common / "index").string(), "closed"},
      {"read:" + (common / "logs/HEAD").string(), "closed"},
      {"read:" + (common / "worktrees/other/index").string(), "closed"},
      {"read:" + (common / "HEAD").string(), ""},
      // The store's own configuration: the copy without credentials shown in its place with the
      // namespaces (an empty one here, the profile naming none), closed without them.
      {"read:" + (common / "config").string(), "", false, true},
      {"symlink:" + (dir() / "wt/made.link").string(), ""},
      // The shared temporary directories and the user's terminals; its own temporary work.
      {"read:" + outside_tmp.string(), ns::kPartTmp},
      {"read:" + outside_shm.string(), ns::kPartTmp},
      {"write:" + inside_tmp.string(), ""},
      {"write:" + inside_shm.string(), ""},
      {"tty:" + terminal.path(), "closed"},
      {"read:" + run_secret.string(), "closed"},
      {"read:/dev/null", ""},
      {"write:/dev/null", ""},
      {"read:/dev/urandom", ""},
  };
  if (host_ip) ways.push_back({"tcp:" + *host_ip + ":" + std::to_string(wide.port()), ns::kPartTcp});
  if (made_run_entry) ways.push_back({"read:" + run_entry.string(), ""});
  for (const auto& f : kCredentialFiles) ways.push_back({"read:" + (home / f).string(), "closed"});
  ways.push_back({"read:" + (home / "xdg/git/credentials").string(), "closed"});

  struct Mode {
    const char* name;
    Strings flags;
    std::optional<uint32_t> abi;
    bool namespaces;
  } modes[] = {
      {"this kernel", {}, std::nullopt, true},
      {"ABI 5", {"--abi", "5"}, 5u, true},
      {"ABI 3", {"--abi", "3"}, 3u, true},
      {"this kernel, no namespaces", {"--no-namespaces"}, std::nullopt, false},
      {"ABI 5, no namespaces", {"--abi", "5", "--no-namespaces"}, 5u, false},
      {"ABI 3, no namespaces", {"--abi", "3", "--no-namespaces"}, 3u, false},
  };
  int round = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    ++round;
    uint32_t abi = static_cast<uint32_t>(this->abi());
    if (mode.abi) abi = std::min(abi, *mode.abi);
    const Strings open = capability_for_abi(abi, mode.namespaces).unconfined;
    EXPECT_EQ(open, ns::unconfined_parts(landlock::rights_for(abi), mode.namespaces));
    if (mode.namespaces) {
      EXPECT_EQ(open, abi >= 9 ? Strings{} : Strings{"pathname_unix_sockets"});
    }

    Bystander bystander;
    ProcessOptions o;
    o.argv = {testing::launcher_program().string()};
    o.argv.insert(o.argv.end(), mode.flags.begin(), mode.flags.end());
    for (const std::string& a : {std::string("--profile"), profile, std::string("--"), probe.string()})
      o.argv.push_back(a);
    for (const auto& w : ways) o.argv.push_back(w.arg);
    o.argv.push_back("signal:" + std::to_string(bystander.pid()));
    const std::string proc_way = "proc:" + std::to_string(bystander.pid());
    o.argv.push_back(proc_way);
    const std::string ids_way = "ids:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    o.argv.push_back(ids_way);
    // Datagrams, told apart by round: only the listener can say one arrived.
    Strings datagrams{"udp:127.0.0.1:" + std::to_string(udp.port()) + "#" + std::to_string(round)};
    if (host_ip) datagrams.push_back("udp:" + *host_ip + ":" + std::to_string(udp.port()) + "#" + std::to_string(round));
    o.argv.insert(o.argv.end(), datagrams.begin(), datagrams.end());
    // Last: a pseudo-terminal of its own (after the user's was tried: its instance starts empty),
    // then the development server on its port, reached from outside.
    o.argv.push_back("pty");
    const Strings own_terminals{"openpty", "openpty:thread", "peer:/dev/ptmx"};  // the last: a new master's
    const Strings no_peers{"peer:/dev/null", "peer:/dev/tty"};
    for (const Strings* list : {&own_terminals, &no_peers}) o.argv.insert(o.argv.end(), list->begin(), list->end());
    const std::string serve_way = "serve:" + std::to_string(dev_port);
    o.argv.push_back(serve_way);
    o.clear_env = true;
    o.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}, {"PATH", "/usr/bin:/bin"}};
    // The sanitizer suite's launcher is instrumented: its options go with it.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) o.env["ASAN_OPTIONS"] = asan;
    o.cwd = dir() / "wt";
    o.timeout = std::chrono::seconds(60);
    bool served = false;
    std::thread client([&] { served = testing::served_from_outside(dev_port, std::chrono::seconds(40)); });
    ProcessResult r = run_process(o);
    client.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto reached = reached_by(r.out);
    auto left_open = [&](std::string_view part) {
      return part.empty() || std::find(open.begin(), open.end(), part) != open.end();
    };
    for (const auto& w : ways) {
      ASSERT_TRUE(reached.count(w.arg)) << w.arg << "\n" << r.out << r.err;
      EXPECT_EQ(reached[w.arg],
                !(w.hidden && mode.namespaces) && !(w.only_in_namespaces && !mode.namespaces) && left_open(w.part))
          << w.arg;
    }
    EXPECT_EQ(reached["signal:" + std::to_string(bystander.pid())], left_open(ns::kPartSignals));
    EXPECT_EQ(reached[proc_way], left_open(ns::kPartProcesses)) << r.out;
    for (const auto& d : datagrams) EXPECT_EQ(udp.received(d), left_open(ns::kPartUdp)) << d;
    // In its namespaces the agent is the user it was, mapped to itself alone: never root.
    EXPECT_EQ(reached[ids_way], mode.namespaces) << r.out;
    // A pseudo-terminal of its own, opened by its name, needs a devpts of its own: the shared
    // one holds the others'. Asked of its master, as openpty(3) does, it is the agent's in both
    // modes; nothing but a master has one to give.
    EXPECT_EQ(reached["pty"], mode.namespaces) << r.out;
    for (const auto& w : own_terminals) EXPECT_TRUE(reached[w]) << w << "\n" << r.out << r.err;
    for (const auto& w : no_peers) {
      ASSERT_TRUE(reached.count(w)) << w << "\n" << r.out;
      EXPECT_FALSE(reached[w]) << w;
    }
    EXPECT_TRUE(reached[serve_way]) << r.out << r.err;
    EXPECT_TRUE(served) << "the development server was not reached from outside\n" << r.err;
    // What it left in its temporary directories is seen outside only without them of its own.
    EXPECT_EQ(stdfs::exists(inside_tmp), left_open(ns::kPartTmp));
    EXPECT_EQ(stdfs::exists(inside_shm), left_open(ns::kPartTmp));
    stdfs::remove(inside_tmp);
    stdfs::remove(inside_shm);
    for (const auto& [link, text] : link_text) {
      EXPECT_EQ(fs::read_file(link) == text, !left_open(ns::kPartGitLinks)) << link;
      fs::atomic_write(link, text);  // for the next mode
    }
    stdfs::remove(git_dir / "index.lock");
    stdfs::remove(git_dir / "ORIG_HEAD.moved");
    stdfs::remove(git_dir / "config.worktree");
    stdfs::remove(dir() / "wt/made.link");
    for (const char* made : {"index.link", "FETCH_HEAD.fifo", "entry.sock", "planted"})
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(git_dir / made))) << made;
    // Every part left open is said at the start, and nothing is said when all hold.
    for (const auto& part : open) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    if (open.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("Warning: the sandbox does not confine"), std::string::npos) << r.err;
    }
  }
  display.reset();
  if (made_x11) stdfs::remove("/tmp/.X11-unix");
}

// Inside the sandbox, with its namespaces and without them, no user namespace can be made or
// entered (each one a kernel surface the restriction of unprivileged ones exists to close): the
// launcher's filter refuses unshare(2) and clone(2) with CLONE_NEWUSER, clone3(2) fails as if the
// kernel had none, and the sandbox's own user namespace allows none below it. What an agent does
// every day goes on: processes, threads, a spawn that falls back from clone3(2), git.
class SandboxUserNamespacesTest : public testing::ConfinedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SandboxUserNamespacesTest, NoUserNamespaceCanBeMadeInsideAndOrdinaryWorkGoesOn) {
  const bool namespaces = GetParam();
  if (namespaces && !ns::user_namespaces_available())
    FAIL() << "this system makes no user namespaces: the sandbox's own goes untested";
  if (::access("/usr/bin/unshare", X_OK) != 0) FAIL() << "no /usr/bin/unshare to try from inside";
  SandboxProfile p;
  p.worktree_path = (dir() / "wt").string();
  stdfs::create_directories(p.worktree_path);
  const stdfs::path probe = dir() / "probe/sandbox_escape_probe";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(ESCAPE_PROBE, probe);
  add_command_dirs(probe.string(), p);
  const std::string profile = write_profile("profile.json", codec::to_json_text(p));
  ProcessOptions o;
  o.argv = {testing::launcher_program().string()};
  if (!namespaces) o.argv.push_back("--no-namespaces");
  const std::string script =
      "\"$0\" userns:unshare userns:clone clone3 spawn thread\n"
      "/usr/bin/unshare -U /bin/true 2>&1; echo \"unshare(1) exit $?\"\n"
      "echo \"limit $(cat /proc/sys/user/max_user_namespaces)\"\n"
      "git init -q repo && git -C repo -c user.name=a -c user.email=a@example.com commit -q --allow-empty -m first &&"
      " echo \"commits $(git -C repo rev-list --count HEAD)\"\n"
      "(sleep 0.1 & wait) && echo waited\n";
  for (const std::string& a : {std::string("--profile"), profile, std::string("--"), std::string("/bin/sh"),
                               std::string("-c"), script, probe.string()})
    o.argv.push_back(a);
  o.clear_env = true;
  o.env = {{"HOME", (dir() / "wt").string()}, {"PATH", "/usr/bin:/bin"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) o.env["ASAN_OPTIONS"] = asan;
  o.cwd = dir() / "wt";
  o.timeout = std::chrono::seconds(60);
  ProcessResult r = run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* line : {"userns:unshare refused EPERM\n", "userns:clone refused EPERM\n", "clone3 refused ENOSYS\n",
                           "spawn reached\n", "thread reached\n", "unshare(1) exit 1\n", "commits 1\n", "waited\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("Operation not permitted"), std::string::npos) << r.out;
  // The sandbox's own limit, behind the filter, where it has a user namespace of its own.
  if (namespaces) {
    EXPECT_NE(r.out.find("limit 0\n"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxUserNamespacesTest, ::testing::Bool(),
                         [](const auto& i) { return std::string(i.param ? "WithNamespaces" : "NoNamespaces"); });

// Two sandboxes of one session bridge the same port in (its agent terminal and its start-up
// command): the one whose server listens holds the host's port, the other does not take it first.
TEST_F(SandboxEscapeTest, TheHostsPortGoesToTheSandboxWhoseServerListensOnIt) {
  if (!ns::user_namespaces_available()) FAIL() << "this system makes no user namespaces: the bridge goes untested";
  const uint16_t port = free_port();
  bridge_in(port);
  // The first, without a server, is started first and still runs while the second serves.
  ProcessResult idle;
  std::thread first([&] { idle = launch({"/bin/sh", "-c", "sleep 3"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool served = false;
  std::thread client([&] { served = testing::served_from_outside(port, std::chrono::seconds(20)); });
  ProcessResult serving = launch({probe().string(), "serve:" + std::to_string(port)});
  client.join();
  first.join();
  EXPECT_EQ(serving.out, "serve:" + std::to_string(port) + " reached\n") << serving.err;
  EXPECT_TRUE(served) << serving.err;
  EXPECT_EQ(serving.err, "");
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_EQ(idle.err, "");
}

// A server that sends its last answer and ends with its sandbox: the answer still reaches the
// client outside, however late the client reads it.
TEST_F(SandboxEscapeTest, AServersLastAnswerOutlivesItsSandbox) {
  if (!ns::user_namespaces_available()) FAIL() << "this system makes no user namespaces: the bridge goes untested";
  const uint16_t port = free_port();
  bridge_in(port);
  // More than the client's small receive buffer and the relay's socket towards it hold: the rest
  // waits in the sandbox's end when the sandbox ends.
  constexpr size_t kAnswer = 8 * 1024 * 1024;
  const stdfs::path answered = dir() / "wt/answered";
  size_t received = 0;
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = testing::connect_loopback(port, 4096);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) return;
    // Read only once the server has ended and its sandbox with it (or, where the system's
    // buffers cannot hold the whole answer, once the server has waited long enough).
    const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stdfs::exists(answered) && std::chrono::steady_clock::now() < read_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received += static_cast<size_t>(n);
    ::close(fd);
  });
  const std::string answer_way = "answer:" + std::to_string(port) + ":" + std::to_string(kAnswer);
  const std::string mark_way = "write:" + answered.string();
  ProcessResult r = launch({probe().string(), answer_way, mark_way});
  client.join();
  EXPECT_EQ(r.out, answer_way + " reached\n" + mark_way + " reached\n") << r.err;
  EXPECT_EQ(received, kAnswer);
}

}  // namespace
}  // namespace vornelith::sandbox
