// The ways out of the sandbox, tried from inside by a real program under the real launcher: on
// this kernel, with the launcher told to take the Landlock ABI as 5 and as 3 (so that the network
// and PID namespaces and their bridges run), and with the namespaces off. Whatever the program
// reaches must be what the status reports as not confined.

#include <sys/stat.h>
#include <unistd.h>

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
using testing::UnixServer;
using testing::host_address_or_say_why_not;
using testing::reached_by;

TEST(SandboxNamespaces, OlderAbisGetTheNamespacesTheirLandlockLacksAndWithoutThemTheGapsAreNamed) {
  using ns::Layout;
  const Strings none;
  struct Case {
    uint32_t abi;
    Layout layout;  // with namespaces
    Strings open;   // without them
  } cases[] = {
      {11, {true, false, false}, none},
      {9, {true, false, false}, none},
      {6, {true, false, false}, {"pathname_unix_sockets"}},
      {5, {true, true, true}, {"abstract_unix_sockets", "pathname_unix_sockets", "signals"}},
      {4, {true, true, true}, {"abstract_unix_sockets", "pathname_unix_sockets", "signals"}},
      {3, {true, true, true}, {"tcp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"}},
      {1, {true, true, true}, {"tcp", "abstract_unix_sockets", "pathname_unix_sockets", "signals"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    auto rights = landlock::rights_for(c.abi);
    EXPECT_EQ(ns::layout_for(rights, true), c.layout);
    EXPECT_EQ(ns::layout_for(rights, false), Layout{});
    EXPECT_EQ(ns::unconfined_parts(rights, true), none);
    EXPECT_EQ(ns::unconfined_parts(rights, false), c.open);
    SandboxCapability cap = capability_for_abi(c.abi, false);
    EXPECT_FALSE(cap.namespaces);
    EXPECT_EQ(cap.unconfined, c.open);
  }
  EXPECT_EQ(codec::to_json_text(capability_for_abi(5, false)),
            R"({"available":true,"mechanism":"landlock","landlock_abi":5,"file_rules":true,"tcp_rules":true,)"
            R"("namespaces":false,"unconfined":["abstract_unix_sockets","pathname_unix_sockets","signals"]})");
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
  auto told = parsed({"vs", "--abi", "5", "--no-namespaces", "--profile", "p.json", "--", "sh"});
  EXPECT_EQ(told.abi, 5u);
  EXPECT_FALSE(told.namespaces);
  EXPECT_EQ(told.command, Args{"sh"});
  for (const Args& bad : {Args{"vs", "--abi", "x", "--profile", "p", "--", "sh"},
                          Args{"vs", "--abi", "0", "--profile", "p", "--", "sh"}})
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
  EXPECT_NE(r.err.find("Warning: the sandbox does not confine abstract_unix_sockets, pathname_unix_sockets, signals "
                       "(Landlock ABI 5, no namespaces)\n"),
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
  EXPECT_NE(readme.find("credential stores in the home directory " + list), std::string::npos) << list;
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
};

class SandboxEscapeTest : public testing::ConfinedTest {};

TEST_F(SandboxEscapeTest, NoWayOutButTheProxyAndTheProfilesPortsAndWhatIsLeftOpenIsWhatTheStatusSays) {
  if (!ns::user_namespaces_available()) GTEST_SKIP() << "this system makes no user namespaces";
  for (std::string_view entry : launcher::kClosedHomeEntries)
    EXPECT_TRUE(std::any_of(kCredentialFiles.begin(), kCredentialFiles.end(),
                            [&](const std::string& f) { return f.starts_with(entry); }))
        << entry << " has no file in this test";
  const stdfs::path home = dir() / "home";
  for (const auto& f : kCredentialFiles) write("home/" + f, "secret\n");
  write("home/xdg/git/credentials", "secret\n");  // XDG_CONFIG_HOME away from ~/.config
  write("home/.config/editor/settings", "readable\n");
  write("home/.claude/settings.json", "{}\n");
  write("home/.bashrc", "# rc\n");

  // The desktop's sockets: the runtime directory with the session bus and this program's
  // single-instance socket, an X11 display, an abstract socket.
  testing::SocketDir run;
  const stdfs::path runtime = run.path();
  UnixServer bus((runtime / "bus").string());
  UnixServer instance((runtime / "vornelith-instance.sock").string());
  bool made_x11 = !stdfs::exists("/tmp/.X11-unix");
  if (made_x11) {
    stdfs::create_directories("/tmp/.X11-unix");
    ::chmod("/tmp/.X11-unix", 01777);
  }
  const std::string x11 = "/tmp/.X11-unix/X" + std::to_string(700 + ::getpid() % 200);
  std::optional<UnixServer> display(std::in_place, x11);
  const std::string abstract_name = "vornelith-escape-" + std::to_string(::getpid());
  UnixServer abstract("@" + abstract_name);

  // The egress proxy with this agent's allowed host, and the tool server, as the profile names
  // them; a loopback port it does not name, and one that listens on every address, reached
  // through this machine's own address.
  EchoServer upstream, tool, other, wide(true);
  proxy::ProxyOptions proxy_options;
  proxy_options.resolve = [&](const std::string&, uint16_t, std::string&) {
    return std::vector<boost::asio::ip::tcp::endpoint>{
        {boost::asio::ip::make_address("127.0.0.1"), upstream.port()}};
  };
  runtime::Runtime net{1, 1};
  proxy::SharedSandboxProxy egress(proxy_options);
  const uint16_t proxy_port = egress.start(net.io());
  const std::string token = egress.add_session("escape", {"allowed.test"});
  const auto host_ip = host_address_or_say_why_not();

  testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (home / "xdg").string());
  env.set("XDG_RUNTIME_DIR", runtime.string());
  SandboxProfile p = build_profile(dir() / "wt", "claude-code", {}, {});
  stdfs::create_directories(dir() / "wt");
  EXPECT_NE(std::find(p.hidden_paths.begin(), p.hidden_paths.end(), runtime.string()), p.hidden_paths.end());
  // The probe in a directory of its own: the build's test directory holds this test's HOME.
  const stdfs::path probe = dir() / "probe/sandbox_escape_probe";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(ESCAPE_PROBE, probe);
  add_command_dirs(probe.string(), p);
  p.proxy_port = proxy_port;
  p.loopback_ports = {tool.port()};
  std::string profile = write_profile("profile.json", codec::to_json_text(p));

  // Each way out, and the part of the confinement that closes it ("" for the ways that stay).
  std::vector<std::pair<std::string, std::string_view>> ways{
      {"unix:" + (runtime / "bus").string(), ns::kPartPathnameSockets},
      {"unix:" + (runtime / "vornelith-instance.sock").string(), ns::kPartPathnameSockets},
      {"unix:" + x11, ns::kPartPathnameSockets},
      {"abstract:" + abstract_name, ns::kPartAbstractSockets},
      {"tcp:127.0.0.1:" + std::to_string(other.port()), ns::kPartTcp},
      // Through the proxy: the allowed host only.
      {"proxy:" + token + "@" + std::to_string(proxy_port) + "/allowed.test:443", ""},
      {"proxy:" + token + "@" + std::to_string(proxy_port) + "/elsewhere.example:443", "closed"},
      {"tcp:127.0.0.1:" + std::to_string(tool.port()), ""},
      {"read:" + (home / ".config/editor/settings").string(), ""},
      // Its own work and settings stay writable, the rest of home does not.
      {"write:" + (dir() / "wt/made.txt").string(), ""},
      {"write:" + (home / ".claude/settings.json").string(), ""},
      {"write:" + (home / ".bashrc").string(), "closed"},
  };
  if (host_ip) ways.push_back({"tcp:" + *host_ip + ":" + std::to_string(wide.port()), ns::kPartTcp});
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
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    uint32_t abi = static_cast<uint32_t>(this->abi());
    if (mode.abi) abi = std::min(abi, *mode.abi);
    const Strings open = capability_for_abi(abi, mode.namespaces).unconfined;
    EXPECT_EQ(open, ns::unconfined_parts(landlock::rights_for(abi), mode.namespaces));
    if (mode.namespaces) {
      EXPECT_EQ(open, Strings{});
    }

    Bystander bystander;
    ProcessOptions o;
    o.argv = {testing::launcher_program().string()};
    o.argv.insert(o.argv.end(), mode.flags.begin(), mode.flags.end());
    for (const std::string& a : {std::string("--profile"), profile, std::string("--"), probe.string()})
      o.argv.push_back(a);
    for (const auto& w : ways) o.argv.push_back(w.first);
    o.argv.push_back("signal:" + std::to_string(bystander.pid()));
    const std::string ids_way = "ids:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    o.argv.push_back(ids_way);
    o.clear_env = true;
    o.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}, {"PATH", "/usr/bin:/bin"}};
    // Under the sanitizer suite the launcher is instrumented too; its leak check cannot stop its
    // threads once the sandbox's own /proc is mounted in the namespace it shares with the agent.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) o.env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    o.cwd = dir() / "wt";
    o.timeout = std::chrono::seconds(60);
    ProcessResult r = run_process(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto reached = reached_by(r.out);
    auto left_open = [&](std::string_view part) {
      return part.empty() || std::find(open.begin(), open.end(), part) != open.end();
    };
    for (const auto& [way, part] : ways) {
      ASSERT_TRUE(reached.count(way)) << way << "\n" << r.out << r.err;
      EXPECT_EQ(reached[way], left_open(part)) << way;
    }
    const std::string signal_way = "signal:" + std::to_string(bystander.pid());
    EXPECT_EQ(reached[signal_way], left_open(ns::kPartSignals));
    // In its namespaces the agent is the user it was, mapped to itself alone: never root.
    EXPECT_EQ(reached[ids_way], mode.namespaces) << r.out;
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

}  // namespace
}  // namespace vornelith::sandbox
