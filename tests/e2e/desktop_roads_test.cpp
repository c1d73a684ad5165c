// The roads the web remote refuses, driven in this process through the program's own start-up
// (app::initialize_app in a private HOME, config.yaml as a user writes it) and the desktop's
// command dispatch, against servers of the test's own over TLS whose authorities SSL_CERT_FILE
// names: sharing through a relay between two installations, the cloud backend, the sign-in
// client the window's bridge loads, and the checkpoint title of a sandboxed session whose worktree
// holds what its agent can plant. No area's test hook is set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/clerk_bridge.hpp"
#include "app/init.hpp"
#include "app/shutdown.hpp"
#include "commands/command_table.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "e2e/program.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "file_sync/file_sync.hpp"
#include "pty/pty_manager.hpp"
#include "quillon/bridge.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/namespaces.hpp"
#include "settings/config_file.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/app_state.hpp"
#include "support/fake_convex.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/outside_sandbox.hpp"
#include "support/sharing_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

using namespace std::chrono_literals;

// What reached an installation's desktop windows, in order.
struct Windows : events::DesktopEmitter {
  void emit(const std::string& name, const Json& payload) override {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(name, payload);
    }
    cv.notify_all();
  }
  // The bytes of every "pty:data:<key>" event so far, joined.
  std::string output_locked(const std::string& key) const {
    std::string out;
    for (const auto& [name, payload] : seen)
      if (name == "pty:data:" + key)
        for (const auto& b : payload) out.push_back(static_cast<char>(b.get<int>()));
    return out;
  }
  std::string output(const std::string& key) {
    std::lock_guard lock(mutex);
    return output_locked(key);
  }
  bool wait_output(const std::string& key, const std::string& fragment, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return output_locked(key).find(fragment) != std::string::npos; });
  }
  bool wait_event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& e : seen)
        if (e.first == name) return true;
      return false;
    });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> seen;
};

// The private HOME of an installation, for the start-up that reads it from the environment.
void use_home(ScopedEnv& env, const std::filesystem::path& home) {
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", (home / ".local/share").string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("XDG_CACHE_HOME", (home / ".cache").string());
  env.set("VORNELITH_HOME", (home / ".vornelith").string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
  // libgit2 keeps the home of its first use in this process: it reads this one's, as the
  // program's own start reads the HOME it started in.
  environment::git2_init();
  for (int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, nullptr);
}

// One installation as the program's main makes it: its runtime, terminal registry and file sync,
// then app::initialize_app over config.yaml; `before` writes the database's settings first, as an
// earlier run would have.
class Installation {
 public:
  Installation(ScopedEnv& env, const std::filesystem::path& home, const std::string& config_yaml,
               const std::function<void(const db::Database&)>& before = {}) {
    LogCapture started;
    use_home(env, home);
    fs::create_private_dirs(settings::config_path().parent_path());
    fs::atomic_write(settings::config_path(), config_yaml);
    if (before) {
      fs::create_private_dirs(paths::data_dir());
      auto database = db::Database::open(paths::data_dir() / db::kDatabaseFileName);
      database.migrate();
      before(database);
    }
    app.runtime = runtime;
    app.data_dir = paths::data_dir();
    app.pty_manager = std::make_shared<pty::PtyManager>();
    app.file_sync = std::make_shared<file_sync::FileSyncManager>(app.database_slot, runtime);
    app.events->set_desktop(windows);
    // The program finds the sandbox's launcher beside itself; this process is the test's, so the
    // launcher is the one beside the program of this build.
    app.sandbox = std::make_shared<sandbox::SandboxManager>(sandbox::SandboxManager::Options{
        .detect = {}, .launcher_dir = std::filesystem::path(VORNELITH_BIN).parent_path()});
    vornelith::app::initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; },
                              .tool_server_port = 0,
                              .local_domains = {},
                              .background_tick_off = true});
    // The start-up's orphan clean-up reads HOME and the rest from the environment, which the next
    // installation changes: it ends first.
    EXPECT_TRUE(eventually([&] { return started.contains("Background startup tasks complete"); }, 20s));
  }
  ~Installation() {
    vornelith::app::graceful_shutdown(app, 10s);
    app.pty_manager->set_app_handle(std::nullopt);
    if (app.sharing) app.sharing->shutdown();
    if (app.guest_sessions) app.guest_sessions->shutdown();
    {
      std::lock_guard lock(app.tool_server->mutex);
      app.tool_server->server.reset();
    }
    runtime->shutdown();
  }

  // One desktop call through the shell's dispatch, waited for.
  commands::CommandReply call(const std::string& name, const Json& args = Json::object()) {
    auto promise = std::make_shared<std::promise<commands::CommandReply>>();
    auto answer = promise->get_future();
    const bool found = commands::dispatch_command_call(
        commands::command_table(),
        {.name = name, .args = args, .app = app, .reply = [promise](commands::CommandReply r) {
           promise->set_value(std::move(r));
         }});
    if (!found) return {false, "Command " + name + " not found"};
    if (answer.wait_for(60s) != std::future_status::ready) return {false, name + ": no answer"};
    return answer.get();
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    return reply.value;
  }

  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  state::AppState app;
};

Json bytes_of(std::string_view text) {
  Json out = Json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// ----- sharing ------------------------------------------------------------------------------------

TEST(DesktopRoads, SharingThroughTheSettingsRelayBetweenTwoInstallations) {
  TempDir dir;
  SharingRelay relay(SharingRelay::Options{.tls = true});
  ScopedEnv env;
  env.set("SSL_CERT_FILE", relay.ca_file()->string());
  const std::string config = "sharing:\n  relay_url: " + relay.url() + "\n";
  Installation host(env, dir / "host", config);
  Installation guest(env, dir / "guest", config);

  // The host's terminal: a line it reads comes back as "got:<line>".
  host.ok("pty_spawn", {{"sessionId", "s1"}, {"command", "sh"},
                        {"args", {"-c", "stty -echo; echo terminal-ready; while read -r l; do echo \"got:$l\"; done"}},
                        {"cwd", dir.path().string()}, {"cols", 80}, {"rows", 24}, {"agentType", "shell"}});
  ASSERT_TRUE(host.windows->wait_output("s1", "terminal-ready"));
  const Json invite = host.ok("share_session", {{"sessionId", "s1"}, {"jwt", "host-jwt"}});
  ASSERT_TRUE(invite.contains("invite_code")) << invite.dump();

  auto join = [&](const std::string& name) {
    return guest.ok("join_shared_session", {{"inviteCode", invite["invite_code"]}, {"token", invite["invite_token"]},
                                            {"displayName", name}, {"jwt", "guest-jwt"}});
  };
  const Json writer = join("Ann");
  const Json reader = join("Bo");
  const std::string writer_id = writer["local_id"], reader_id = reader["local_id"];
  // What the terminal showed before the guests came is their first screen.
  EXPECT_TRUE(guest.windows->wait_output(writer_id, "terminal-ready")) << guest.windows->output(writer_id);
  EXPECT_TRUE(guest.windows->wait_output(reader_id, "terminal-ready"));

  ASSERT_TRUE(eventually([&] { return host.ok("list_shared_guests", {{"sessionId", "s1"}}).size() == 2; }, 20s));
  std::string writer_guest;
  for (const auto& g : host.ok("list_shared_guests", {{"sessionId", "s1"}}))
    if (g.value("display_name", "") == "Ann") writer_guest = g.value("guest_id", "");
  ASSERT_FALSE(writer_guest.empty());
  host.ok("set_guest_permission", {{"sessionId", "s1"}, {"guestId", writer_guest}, {"canWrite", true}});
  ASSERT_TRUE(guest.windows->wait_event("sharing:permission_changed"));

  // The writer's keystrokes reach the host's terminal, and its echo both guests.
  guest.ok("sharing_pty_write", {{"localId", writer_id}, {"data", bytes_of("typed\n")}, {"submitted", true}});
  ASSERT_TRUE(host.windows->wait_output("s1", "got:typed"));
  EXPECT_TRUE(guest.windows->wait_output(reader_id, "got:typed"));
  // The read-only guest's do not.
  auto refused = guest.call("sharing_pty_write", {{"localId", reader_id}, {"data", bytes_of("nope\n")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("message", ""), "Invalid operation: Write permission not granted");
  guest.ok("sharing_pty_write", {{"localId", writer_id}, {"data", bytes_of("after\n")}, {"submitted", true}});
  ASSERT_TRUE(host.windows->wait_output("s1", "got:after"));
  EXPECT_EQ(host.windows->output("s1").find("got:nope"), std::string::npos);

  // Revoking ends both guests' sessions.
  host.ok("revoke_share", {{"sessionId", "s1"}});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(guest.windows->mutex);
        size_t ended = 0;
        for (const auto& e : guest.windows->seen) ended += e.first == "sharing:session_ended";
        return ended >= 2;
      },
      20s));
  host.ok("pty_kill", {{"sessionId", "s1"}});
}

// ----- the cloud backend ----------------------------------------------------------------------------

TEST(DesktopRoads, TheCloudBackendOfTheSettingsGetsTheCallsAndTheDeviceKey) {
  TempDir dir;
  TestAuthority authority;
  FakeConvex backend(authority.issue({"backend.localhost"}));
  ScopedEnv env;
  env.set("SSL_CERT_FILE", authority.ca_file().string());
  const std::string url = backend.url_for("backend.localhost");
  Installation installation(env, dir / "home", "cloud:\n  deployment_url: " + url + "\n");

  const Json credential = {{"valid", true}, {"userId", "user_1"}, {"organizationIds", {"org_a"}},
                           {"timestamp", 1700000000000}, {"signature", "sig-e2e"}};
  installation.ok("set_convex_auth_payload", {{"payload", credential.dump()}});
  installation.ok("configure_convex", {{"deviceId", "dev-e2e"}});
  EXPECT_EQ(installation.ok("get_convex_status"), "connected:" + url);

  std::vector<FakeConvex::Call> sync;
  for (const auto& c : backend.calls())
    if (c.path == "deviceKeys:syncOrgs") sync.push_back(c);
  ASSERT_EQ(sync.size(), 1u) << backend.calls().size();
  EXPECT_EQ(sync[0].kind, "mutation");
  EXPECT_EQ(sync[0].args["deviceId"], "dev-e2e");
  EXPECT_EQ(sync[0].args["orgIds"], Json({"org_a"}));
  EXPECT_EQ(sync[0].args["algorithm"], "ECDH-P256");
  EXPECT_EQ(sync[0].args["_auth"]["userId"], "user_1");
  EXPECT_TRUE(sync[0].args["publicKey"].is_string());
  EXPECT_TRUE(installation.windows->wait_event("convex:device_id"));
}

// ----- sign-in ------------------------------------------------------------------------------------

std::string fixture(const std::string& name) { return fs::read_file(std::filesystem::path(QUILLON_FIXTURES) / name); }

TEST(DesktopRoads, TheSignInClientLoadsFromTheHostItsKeyNames) {
  TempDir dir;
  TestAuthority authority;
  const std::string environment = fixture("environment.json");
  const std::string client = "{\"response\":" + fixture("client.json") + ",\"client\":null}";
  LoopbackHttpServer service(
      [&](const HttpExchange& ex) -> HttpReply {
        const std::string path = ex.target.substr(0, ex.target.find('?'));
        const std::vector<std::pair<std::string, std::string>> type = {{"Content-Type", "application/json"}};
        if (path == "/v1/environment") return {200, type, environment};
        if (path == "/v1/client") return {200, type, client};
        if (path == "/v1/dev_browser")
          return {200, type,
                  R"({"id":"dvb_1","instance_id":"ins_1","token":"dvbtoken","created_at":"2026-01-01","updated_at":"2026-01-01"})"};
        return {404, {}, "no such path"};
      },
      authority.issue({"signin.localhost"}));
  const std::string host = "signin.localhost:" + std::to_string(service.port());
  const std::string key = "pk_test_" + base64url_encode(host + "$");
  ScopedEnv env;
  env.set("SSL_CERT_FILE", authority.ca_file().string());
  Installation installation(env, dir / "home", "{}\n",
                            [&](const db::Database& database) { db::set_setting(database, app::kPublishableKeySetting, key); });

  // The window's bridge as the windowed start makes it.
  auto bridge = app::make_clerk_bridge(installation.app);
  const auto loaded = bridge->run("initialize", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  EXPECT_EQ(loaded.value["publishableKey"], key);
  EXPECT_TRUE(loaded.value["client"].is_object());
  std::vector<std::string> paths;
  for (const auto& ex : service.exchanges()) paths.push_back(ex.method + " " + ex.target.substr(0, ex.target.find('?')));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "GET /v1/environment"), paths.end()) << paths.size();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "GET /v1/client"), paths.end()) << paths.size();
  EXPECT_TRUE(installation.windows->wait_event("plugin-clerk-auth-cb"));
}

// ----- checkpoint titles --------------------------------------------------------------------------

// The title of a sandboxed session whose worktree holds what its agent can write there in either
// sandbox mode (the worktree and its own index): a repository nested in `sub/` with a monitor and
// a clean filter in its own configuration, entered in the index as a gitlink, a file of it
// changed, and a change of the session's own. Each planted command leaves a file in the home,
// which no sandboxed process can write. The sandbox mode is this process's (the test's
// program-started suites try both).
// The title road runs in this process, so the program's sandbox mode is the test process's own:
// the mode without namespaces runs the same test again in a child that can make none (marked by
// this variable), and passes when that run does.
constexpr const char* kRunWithoutUserNamespaces = "VORNELITH_TEST_RUN_WITHOUT_USER_NAMESPACES";

void run_again_without_user_namespaces() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  TempDir scratch;
  const std::filesystem::path report = scratch / "report.json";
  ChildProcess child({"/proc/self/exe",
                      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                      "--gtest_output=json:" + report.string()},
                     {{kRunWithoutUserNamespaces, "1"}}, scratch / "stderr", ChildOptions{.no_user_namespaces = true});
  const std::optional<int> status = child.wait_exit(300s);
  ASSERT_TRUE(status) << "the run without user namespaces did not end";
  auto text = [](const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? fs::read_file(file) : std::string();
  };
  const std::string failures = text(report);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the run without user namespaces failed:\n" << failures << text(scratch / "stderr");
  EXPECT_NE(failures.find("\"tests\": 1"), std::string::npos) << "it ran no test:\n" << failures;
}

class DesktopSandboxRoads : public ::testing::TestWithParam<SandboxMode> {};

TEST_P(DesktopSandboxRoads, ASandboxedSessionsTitleRunsTheAgentAndNothingItsWorktreePlanted) {
  if (sandbox::landlock::query_kernel_abi() <= 0) FAIL() << "this kernel has no Landlock: the sandbox cannot be tried";
  const bool again = std::getenv(kRunWithoutUserNamespaces) != nullptr;
  if (GetParam() == SandboxMode::no_namespaces && !again) return run_again_without_user_namespaces();
  if (GetParam() == SandboxMode::namespaces)
    ASSERT_TRUE(sandbox::ns::user_namespaces_available())
        << "this machine makes no user namespaces: the sandbox's namespaces mode cannot be tested here";
  OutsideSandboxDir dir;
  ASSERT_TRUE(dir) << dir.why_not();
  ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  const std::filesystem::path home = dir / "home";
  // The program runs `claude` from PATH for titles (`-p`, the prompt on standard input): it
  // answers with what it was shown; its other runs (the tool server's registration) do nothing.
  const std::filesystem::path claude = dir / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  fs::atomic_write(claude,
                   "#!/bin/sh\n"
                   "[ \"$1\" = -p ] || exit 0\n"
                   "prompt=$(cat)\n"
                   "case \"$prompt\" in\n"
                   "  *'the agent s work'*) echo 'TITLE: Saw the work' ;;\n"
                   "  *) echo 'TITLE: Saw nothing' ;;\n"
                   "esac\n"
                   "echo 'DESCRIPTION: From the prompt'\n");
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  env.set("PATH", claude.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  Origin origin = make_origin(dir.path());
  std::filesystem::create_directories(home);
  fs::atomic_write(home / ".gitconfig", origin.rewrite());
  LogCapture log;
  Installation installation(env, home, "{}\n");
  ASSERT_TRUE(installation.app.sandbox->capability().available) << "the sandbox's launcher is not usable here";
  EXPECT_EQ(installation.app.sandbox->capability().namespaces, GetParam() == SandboxMode::namespaces)
      << installation.app.sandbox->capability().namespaces_cause.value_or("no cause");

  const Json project = installation.ok("clone_repository", {{"cloneUrl", origin.url()}, {"owner", "team"},
                                                           {"repoName", "app"}, {"tokenId", nullptr}});
  const Json config = installation.ok(
      "create_agent_config",
      {{"config", {{"name", "Claude"}, {"agent_type", "claude-code"}, {"executable_path", claude.string()},
                   {"args", Json::array()}}}});
  const Json environment =
      installation.ok("create_environment", {{"environment", {{"project_id", project["id"]}, {"name", "main"}}}});
  const Json session = installation.ok(
      "create_session", {{"request", {{"agent_config_id", config["id"]}, {"environment_id", environment["id"]},
                                      {"sandboxed", true}}}});
  const std::string sid = session["id"];
  const Json made = installation.ok("ensure_session_worktree", {{"sessionId", sid}});
  ASSERT_TRUE(made.is_string()) << made.dump();
  const std::filesystem::path worktree = made.get<std::string>();

  // What the agent plants.
  auto git = [&](const std::filesystem::path& cwd, std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git", "-c", "user.name=A", "-c", "user.email=a@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.env = {{"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt}, {"GIT_INDEX_FILE", std::nullopt},
                   {"GIT_OBJECT_DIRECTORY", std::nullopt}, {"GIT_CONFIG_PARAMETERS", std::nullopt}};
    const ProcessResult r = run_process(options);
    EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
  };
  auto planted = [&](const std::string& name) {
    const std::filesystem::path command = worktree / ".cmds" / name;
    fs::atomic_write(command, "#!/bin/sh\ntouch '" + (home / ("planted-ran-" + name)).string() + "'\ncat\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    return command.string();
  };
  auto planted_runs = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home))
      if (e.path().filename().string().starts_with("planted-ran")) out.push_back(e.path().filename().string());
    return out;
  };
  std::filesystem::create_directories(worktree / ".cmds");
  const std::filesystem::path sub = worktree / "sub";
  git(worktree, {"init", "-q", "sub"});
  fs::atomic_write(sub / "inner.txt", "inner\n");
  fs::atomic_write(sub / ".gitattributes", "* filter=planted\n");
  git(sub, {"add", "-A"});
  git(sub, {"commit", "-q", "-m", "inner"});
  git(worktree, {"add", "sub"});
  git(sub, {"config", "core.fsmonitor", planted("fsmonitor")});
  git(sub, {"config", "filter.planted.clean", planted("clean")});
  git(sub, {"config", "filter.planted.required", "true"});
  fs::atomic_write(sub / "inner.txt", "changed\n");
  fs::atomic_write(worktree / "README.md", "# app\nthe agent s work\n");
  ASSERT_THAT(planted_runs(), ::testing::IsEmpty());

  // The title comes from the agent, shown the session's change, run confined; nothing planted ran.
  // Then again with a `.gitmodules` of the agent's that reopens the nested repository to git: the
  // title's diff still leaves its files alone.
  for (const bool gitmodules : {false, true}) {
    SCOPED_TRACE(gitmodules ? "with .gitmodules asking for the nested repository's files" : "without .gitmodules");
    if (gitmodules)
      fs::atomic_write(worktree / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
    // With the `.gitmodules`, a change of the committed size and another time: a git that enters
    // the nested repository must read the file, through its clean filter, to tell.
    fs::atomic_write(sub / "inner.txt", gitmodules ? "inneR\n" : "changed\n");
    if (gitmodules)
      std::filesystem::last_write_time(sub / "inner.txt", std::filesystem::file_time_type::clock::now() -
                                                              std::chrono::hours(24 * 365));
    const Json title = installation.ok("generate_checkpoint_title", {{"sessionId", sid}});
    EXPECT_EQ(title.is_object() ? title.value("title", "") : "", "Saw the work")
        << title.dump() << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Sandbox: the title run of session " + sid + " runs confined"));
    EXPECT_THAT(planted_runs(), ::testing::IsEmpty());
  }
  // And the program answers the next call.
  EXPECT_TRUE(installation.ok("get_sandbox_status").is_object());
  // The plant is live: a git that enters the nested repository runs its monitor (the clean
  // filter only where git must read a file's content, which depends on the clock's second), once
  // the mark the program's steps left on the gitlink is taken off.
  git(worktree, {"update-index", "--no-assume-unchanged", "sub"});
  git(worktree, {"-c", "diff.ignoreSubmodules=none", "diff", "HEAD"});
  EXPECT_THAT(planted_runs(), ::testing::Contains("planted-ran-fsmonitor"));
}

INSTANTIATE_TEST_SUITE_P(Modes, DesktopSandboxRoads, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
