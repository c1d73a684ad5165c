// Start-up: the data directory and the migrated program database, in process and through the
// real program.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/agent_pool.hpp"
#include "app/init.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/local_domains.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/ssl.hpp"
#include "local_domains/trust.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "db/agent_configs.hpp"
#include "db/runtime_settings.hpp"
#include "settings/config_file.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "state/app_state.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using testing::HermeticHome;
using testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(InitTest, CreatesThePrivateDataDirectoryAndTheMigratedDatabase) {
  HermeticHome home;
  AppInit init = initialize();
  EXPECT_EQ(init.data_dir, paths::data_dir());
  EXPECT_EQ(mode_of(init.data_dir), 0700u);
  auto file = init.data_dir / "vornelith.db";
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(init.database);
  EXPECT_EQ(init.database->path(), file);
  EXPECT_EQ(init.database->query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions_v2'"), 1);
}

TEST(InitTest, LoadsTheSettingsAndKeepsTheDefaultsWhenTheFileCannotBeRead) {
  HermeticHome home;
  std::filesystem::create_directories(paths::config_dir());
  const auto file = paths::config_dir() / "config.yaml";
  std::ofstream(file) << "telemetry_enabled: false\n";
  EXPECT_FALSE(settings::read_settings(*initialize().settings).telemetry_enabled);
  std::ofstream(file) << "telemetry_enabled: maybe\n";
  EXPECT_EQ(settings::read_settings(*initialize().settings), settings::AppConfig{});
  EXPECT_EQ(fs::read_file(file), "telemetry_enabled: maybe\n");
}

TEST(InitTest, CommandsSeeNoDatabaseUntilStartUpSetsIt) {
  TempDir tmp;
  state::AppState app;
  try {
    app.database();
    FAIL() << "a database before start-up";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Internal error: Database not initialized");
    EXPECT_EQ(e.code_name(), "internal");
  }
  state::AppState copy = app;  // copies share the slot
  copy.set_database(db::Database::open(tmp / "vornelith.db"));
  EXPECT_EQ(app.database().path(), tmp / "vornelith.db");
}

TEST(InitTest, AFreshDataDirectoryGetsThePortableSettingsAndOneDeviceId) {
  HermeticHome home;
  {
    fs::create_private_dirs(paths::data_dir());
    auto db = db::Database::open(paths::data_dir() / "vornelith.db");
    db.migrate();
    db::set_setting(db, "code_font_size", "+14");
    db::set_setting(db, "code_font_weight", "14px");
    db::set_setting(db, "code_line_height", "1.75");
    db::set_setting(db, "mono_font", "Iosevka");
    db::set_setting(db, "git_keybindings", R"({"prevChange":"p","up":["u",3,"K"],"escape":7})");
    db::create_agent_config(db, {.name = "b", .agent_type = "codex", .executable_path = "", .color = "#123456"});
  }
  state::AppState app;
  initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0});
  auto config = settings::read_settings(*app.settings);
  EXPECT_EQ(config.appearance.code_font_size, 14u);
  EXPECT_EQ(config.appearance.code_font_weight, settings::AppearanceConfig{}.code_font_weight);
  EXPECT_EQ(config.appearance.code_line_height, 1.75);
  EXPECT_EQ(config.appearance.mono_font, "Iosevka");
  EXPECT_EQ(config.keybindings.prev_change, "p");
  EXPECT_EQ(config.keybindings.up, (std::vector<std::string>{"u", "K"}));
  EXPECT_EQ(config.keybindings.escape, settings::KeybindingsConfig{}.escape);
  EXPECT_EQ(config.agents.at("codex").color, "#123456");
  // Saved, so the next start reads the file.
  EXPECT_TRUE(std::filesystem::exists(settings::config_path()));
  EXPECT_EQ(settings::load_config().keybindings.prev_change, "p");
  EXPECT_EQ(*app.data_dir, paths::data_dir());
  // Made during start-up: the count of settings does not change when it is asked for.
  auto settings_count = [](const db::Database& db) { return db.query_value<int64_t>("SELECT COUNT(*) FROM app_settings"); };
  auto before = settings_count(app.database());
  auto device_id = db::get_or_create_device_id(app.database());
  EXPECT_EQ(settings_count(app.database()), before);
  EXPECT_NO_THROW(wait_for_startup_ready(app, std::chrono::milliseconds(0)));

  state::AppState again;
  initialize_app(again, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0});
  EXPECT_EQ(db::get_or_create_device_id(again.database()), device_id);
}

TEST(InitTest, AgentsAreRegisteredWhereTheirProgramIsFound) {
  TempDir tmp;
  auto db = db::Database::open(tmp / "vornelith.db");
  db.migrate();
  auto installed = tmp.write("bin/claude", "");
  auto codex = db::create_agent_config(db, {.name = "a", .agent_type = "codex", .executable_path = "/gone/codex"});
  auto claude = db::create_agent_config(db, {.name = "b", .agent_type = "claude-code", .executable_path = installed.string()});
  auto gemini = db::create_agent_config(db, {.name = "c", .agent_type = "gemini-cli", .executable_path = "/gone/gemini"});
  auto custom = db::create_agent_config(db, {.name = "d", .agent_type = "my-agent", .executable_path = "/nowhere"});
  state::AppState app;
  std::vector<std::string> asked;
  register_agents(app, db, [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    if (name == "codex") return "/usr/local/bin/codex";
    return std::nullopt;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"codex", "gemini"}));
  EXPECT_EQ(db::get_agent_config(db, codex.id).executable_path, "/usr/local/bin/codex");
  EXPECT_EQ(app.agent_pool->agent_type_of(codex.id), "codex");
  EXPECT_EQ(app.agent_pool->agent_type_of(claude.id), "claude-code");
  EXPECT_FALSE(app.agent_pool->agent_type_of(gemini.id));
  EXPECT_EQ(app.agent_pool->agent_type_of(custom.id), "my-agent");
}

TEST(InitTest, StartUpWaitersTimeOutUntilTheGateOpens) {
  state::AppState app;
  try {
    wait_for_startup_ready(app, std::chrono::milliseconds(20));
    FAIL() << "ready before start-up";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Vornelith startup did not finish in time");
  }
  std::thread opener([copy = app]() mutable { mark_app_ready(copy); });
  EXPECT_NO_THROW(wait_for_startup_ready(app, std::chrono::seconds(60)));
  opener.join();
}

struct ProgramRun {
  int exit_code = -1;
  std::string err;
};

// The program serves until it is told to stop: once start-up is done (or it has ended by
// itself), it gets SIGTERM.
std::map<std::string, std::optional<std::string>> program_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
                                 {"VORNELITH_DISABLE_PORT_REAP", ""},
                                 {"XDG_RUNTIME_DIR", home.string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()}};
}

ProgramRun run_program(const std::filesystem::path& home, const std::function<void(const std::function<std::string()>&)>& while_running = {}) {
  auto err_file = home / "stderr.log";
  testing::ChildProcess program({VORNELITH_PROGRAM}, program_env(home), err_file);
  auto err = [&] { return std::filesystem::exists(err_file) ? fs::read_file(err_file) : std::string(); };
  EXPECT_TRUE(program.wait_until([&] { return err().find("Initialised data directory") != std::string::npos; },
                                 std::chrono::seconds(60)));
  if (while_running) while_running(err);
  program.signal(SIGTERM);
  auto status = program.wait_exit(std::chrono::seconds(60));
  ProgramRun run;
  if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  run.err = err();
  return run;
}

TEST(ProgramTest, FirstRunCreatesTheDatabaseAndExitsZero) {
  TempDir home;
  auto result = run_program(home.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto dir = home / "data" / paths::kAppIdentifier;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "vornelith.db"), 0600u);
  {
    auto db = db::Database::open(dir / "vornelith.db");
    EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'migration_undo'"), 1);
  }
  EXPECT_EQ(run_program(home.path()).exit_code, 0);  // and again on the same file
}

TEST(ProgramTest, ASecondLaunchHandsItsLinkOverAndExits) {
  TempDir home;
  auto result = run_program(home.path(), [&](const std::function<std::string()>& err) {
    testing::ChildProcess second({VORNELITH_PROGRAM, "vornelith://auth?token=t"}, program_env(home.path()),
                                 home / "second.log");
    auto status = second.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (err().find("A second launch handed over 1 argument(s)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(err().find("A second launch handed over 1 argument(s)"), std::string::npos);
  });
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(ProgramTest, ADatabaseThatCannotBeOpenedEndsStartUpWithTheError) {
  TempDir home;
  std::filesystem::create_directories(home / "data" / paths::kAppIdentifier / "vornelith.db");
  auto result = run_program(home.path());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("Failed to initialize app: Database error: unable to open database file"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vornelith::app

namespace vornelith::app {
namespace {

// A machine on which the local domain system was set up in an earlier run: the CA is an anchor,
// the resolver is delegated, the executable holds the port capability (stand-in programs and
// places, free ports).
class SetUpMachine {
 public:
  SetUpMachine() {
    auto program = [&](const std::string& name, const std::string& body) {
      auto path = sys.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
      ::chmod(path.c_str(), 0755);
      return path.string();
    };
    // The CA the program will load at start-up.
    local_domains::ssl::CertificateManager ca(paths::data_dir());
    sys.write("anchors/vornelith-ca.crt", ca.ca_cert_pem());
    sys.write("resolved/vornelith.conf", "[Resolve]\n");
    auto p = local_domains::trust::default_paths();
    p.anchors = {{sys / "anchors", "/bin/true", {}}};
    p.systemctl = program("systemctl", "echo 'systemd 252'");
    p.getcap = {program("getcap", "echo \"$1 cap_net_bind_service=ep\"")};
    p.certutil = {(sys / "bin/none").string()};
    p.resolved_dropin = sys / "resolved/vornelith.conf";
    p.pkexec = (sys / "bin/none").string();
    saved_paths = local_domains::trust::set_paths(p);
    ports.dns = testing::port_for_later_server();
    ports.proxy = {testing::port_for_later_server(), testing::port_for_later_server()};
    saved_ports = local_domains::set_server_ports(ports);
  }
  ~SetUpMachine() {
    local_domains::trust::set_paths(saved_paths);
    local_domains::set_server_ports(saved_ports);
  }
  TempDir sys;
  local_domains::ServerPorts ports;

 private:
  local_domains::trust::TrustPaths saved_paths;
  local_domains::ServerPorts saved_ports;
};

TEST(InitLocalDomains, AfterSetupStartUpRunsBothServersAndAHeldDnsPortOnlyLogs) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "DNS port held" : "ports free");
    HermeticHome home;
    SetUpMachine machine;
    int holder = -1;
    if (held) {
      holder = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(machine.ports.dns);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto runtime = std::make_shared<runtime::Runtime>(2, 2);
    {
      state::AppState app;
      app.runtime = runtime;
      testing::LogCapture logs;
      initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0,
                           .background_tick_off = true});
      EXPECT_NO_THROW(wait_for_startup_ready(app, std::chrono::milliseconds(10)));
      std::shared_lock dns(app.dns_server->mutex);
      std::shared_lock proxy(app.reverse_proxy->mutex);
      EXPECT_EQ(app.dns_server->server->running(), !held);
      EXPECT_EQ(app.reverse_proxy->proxy->running(), !held);
      EXPECT_EQ(app.reverse_proxy->proxy->tls(), !held);
      if (!held) {
        EXPECT_EQ(app.reverse_proxy->proxy->port(), machine.ports.proxy.primary);
      }
      EXPECT_EQ(logs.contains("Failed to auto-start DNS server: The Vornelith DNS server could not start because port " +
                              std::to_string(machine.ports.dns)),
                held);
      stop_tool_server(app);
    }
    if (holder >= 0) ::close(holder);
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace vornelith::app
