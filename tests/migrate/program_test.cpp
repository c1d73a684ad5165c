// The built program on fixture data directories: exit statuses, the guard, the state-file refusal,
// the start-up event stream, and scan, migrate and undo end to end.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/codec.hpp"
#include "common/running_app.hpp"
#include "common/subprocess.hpp"
#include "fixture.hpp"
#include "support/child_process.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;
using Json = codec::Json;
namespace stdfs = std::filesystem;

struct ProgramTest : ::testing::Test {
  LegacyFixture fx;
  // Other tests (and the started program of the end-to-end tests) may run a "vornelith" beside
  // this one: only the guard's own test lets the guard look.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                    bool guard = false) {
    ProcessOptions options;
    options.argv = {MIGRATE_PROGRAM};
    for (auto& a : args) options.argv.push_back(std::move(a));
    if (!guard) options.argv.push_back("--allow-running-app");
    env.try_emplace("VORNELITH_DATA_DIR", fx.data_dir.string());
    env.try_emplace("VORNELITH_HOME", fx.home.string());
    env.try_emplace("VORNELITH_CONVEX_URL", std::nullopt);
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    return run_process(options);
  }
  std::vector<Json> events(const std::string& out) {
    std::vector<Json> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(Json::parse(l));
    return v;
  }
  std::string state_text() {
    std::ifstream in(fx.home / ".migration-state.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(ProgramTest, CommandLineExitStatuses) {
  auto r = run({"--help", "--bogus"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("vornelith-migrate - offline git-substrate migration utility\n"));
  EXPECT_TRUE(r.out.ends_with("Override ~/.vornelith location.\n\n"));
  r = run({"--bogus", "--help"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: unknown flag: --bogus\n");
  r = run({"--resume", "--restart"});
  EXPECT_EQ(r.exit_code, 1);
  r = run({}, {{"VORNELITH_DATA_DIR", (fx.tmp / "nothing").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no DB at " + (fx.tmp / "nothing" / "vornelith.db").string() + "\n");
  EXPECT_EQ(r.out, "");
  r = run({"-x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: unknown subcommand: -x\n       valid: scan | migrate | undo\n");
  EXPECT_NE(r.out.find("subcommand:  -x\nmode:        LIVE\n\n"), std::string::npos);
}

TEST_F(ProgramTest, TheGuardStopsBesideARunningApplicationUnlessSkipped) {
  auto sleep = find_program("sleep");
  ASSERT_TRUE(sleep);
  auto fake = fx.tmp / "bin" / "vornelith";
  stdfs::create_directories(fake.parent_path());
  stdfs::copy_file(*sleep, fake);
  stdfs::permissions(fake, stdfs::perms::owner_all);
  vornelith::testing::ChildProcess app({fake.string(), "600"}, {}, fx.tmp / "app.err");
  ASSERT_TRUE(app.wait_until([] { return find_running_app().has_value(); }, std::chrono::seconds(10)));
  auto r = run({"scan"}, {}, /*guard=*/true);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("error: the desktop app appears to be running (pid "));
  EXPECT_NE(r.err.find("       (or pass --allow-running-app if you're operating against a snapshot DB)\n"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(fx.home / ".migration-state.json"));
  EXPECT_EQ(run({"scan", "--allow-running-app"}, {}, true).exit_code, 0);
  EXPECT_EQ(run({"--app-startup-json", "--resume"}, {}, true).exit_code, 0);
}

TEST_F(ProgramTest, AnEmptyStartUpRunIsSixEvents) {
  auto r = run({"--app-startup-json", "--push", "undo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ev = events(r.out);
  std::vector<std::string> names;
  for (const auto& e : ev) names.push_back(e["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"started", "scan_started", "scan_finished", "migrate_started",
                                             "migrate_finished", "finished"}));
  EXPECT_EQ(ev[0]["payload"].dump(), R"({"dryRun":false,"push":true,"includeDeleted":false})");
  EXPECT_EQ(ev[2]["payload"].dump(), R"({"summary":{"total":0,"live":0,"deleted":0,"shapes":{},"flags":{}}})");
  EXPECT_EQ(ev[4]["payload"].dump(), R"({"summary":{"local_targets":0,"mirror_only_targets":0,"results":{}}})");
  EXPECT_TRUE(stdfs::exists(fx.home / ".migration-state.json"));
}

TEST_F(ProgramTest, AFailingRunWhoseStateCannotBeSavedGivesTwoErrors) {
  fx.db->execute("DROP TABLE session_checkpoints");
  fx.add_session("s1");
  // The state path's parent is a file: the save fails too.
  fx.tmp.write("blocker", "x");
  auto r = run({"--app-startup-json", "--state=" + (fx.tmp / "blocker" / "state.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  auto ev = events(r.out);
  ASSERT_EQ(ev.size(), 4u) << r.out;
  EXPECT_EQ(ev[2]["event"], "error");
  EXPECT_TRUE(ev[2]["payload"]["message"].get<std::string>().starts_with(
      "migration failed and progress state could not be saved: "));
  EXPECT_EQ(ev[3]["event"], "error");
  EXPECT_NE(ev[3]["payload"]["message"].get<std::string>().find("session_checkpoints"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("Error: \""));
}

TEST_F(ProgramTest, TheKeyProbeNeedsTheDevicesKeyAndAnHttpsBackend) {
  fx.add_older_columns();
  auto r = run({"probe-keys"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"missing _device_keypair in local DB - this device has never run the app\"\n");
  EXPECT_FALSE(stdfs::exists(fx.home / ".migration-state.json"));

  // With the device's data stored, a plain http address is refused before any credential is
  // sent, and neither the connect line nor the error shows the address's user info.
  fx.db->execute("INSERT INTO app_settings (key, value) VALUES ('_device_keypair', '{\"publicKey\":\"UA==\",\"privateKey\":\"UA==\"}'), "
                 "('device_id', 'd1'), ('_convex_auth_payload', "
                 "'{\"valid\":true,\"userId\":\"u\",\"organizationIds\":[],\"timestamp\":1,\"signature\":\"s\"}')");
  r = run({"probe-keys", "--convex-url=http://user:hunter2@127.0.0.1:9/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "    [convex] connecting to http://127.0.0.1:9/\n"
                   "Error: \"Convex connect: not an https deployment address: http://127.0.0.1:9/\"\n");
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

TEST_F(ProgramTest, ScanMigrateAndUndoOnAFixture) {
  fx.add_session("11111111-2222-3333-4444-555555555555", {{"branch_name", std::string("feature")}});
  fx.add_checkpoint("c1", "11111111-2222-3333-4444-555555555555");
  auto r = run({"scan", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  pure                    1     (1 live, 0 deleted)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n== Per-session plan ==\n\n  [pure]\n    11111111-2222-3333-4444-555555555555 -> "), std::string::npos);
  std::string saved = state_text();
  EXPECT_NE(saved.find("\"shape\": \"pure\""), std::string::npos);

  // The file exists now: nothing runs without --resume or --restart.
  r = run({"migrate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("state file already exists at "), std::string::npos);
  EXPECT_EQ(state_text(), saved);

  r = run({"migrate", "--resume"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("migrate target count: 1 local + 0 mirror-only\n"), std::string::npos);
  EXPECT_NE(r.out.find("  not-implemented 11111111-2222-3333-4444-555555555555 "), std::string::npos);
  EXPECT_NE(state_text().find("\"status\": \"not-implemented\""), std::string::npos);
  // The legacy row is untouched.
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions"), 1);

  r = run({"undo", "--resume"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("undo target count: 0 bare repo(s), 0 session ref namespace(s)\n"), std::string::npos);

  // A restarted state holds no session: migrate on the command line exits with 4.
  r = run({"migrate", "--restart"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "error: state file has no sessions classified. Run `scan` first.\n");
}

}  // namespace
}  // namespace vornelith::migrate
