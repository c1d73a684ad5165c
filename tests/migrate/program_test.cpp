// The built program on fixture data directories: exit statuses, the guard, the state-file refusal,
// the start-up event stream, and scan, migrate and undo end to end.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <csignal>

#include "../environment/git_http_server.hpp"
#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/session_ids.hpp"
#include "common/running_app.hpp"
#include "common/subprocess.hpp"
#include "fixture.hpp"
#include "migrate/legacy_sql.hpp"
#include "migrate/mirror_only.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/session_meta.hpp"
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

TEST_F(ProgramTest, CloudOnlySessionsGoThroughTheirConversion) {
  const stdfs::path bare = fx.make_bare("acme", "base", {"main"});
  fx.add_project("p1", std::nullopt);
  fx.db->execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cp' WHERE id = 'p0'");
  fx.db->execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cq' WHERE id = 'p1'");
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name) "
                 "VALUES ('cloud-done', 'org', 'cp', 'a'), ('cloud-away', 'org', 'cq', 'b'), ('cloud-new', 'org', 'cp', 'c')");
  {
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    testing::commit_file(repo, ruzorivuv::session_meta::meta_ref_name(mirror_only_short_sid("cloud-done")), "meta.json",
                         "{}");
    git_repository_free(repo);
  }
  auto r = run({"--app-startup-json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> finished;
  for (const auto& e : events(r.out)) {
    if (e["event"] == "session_finished" && e["payload"]["mirrorOnly"] == true) {
      finished[e["payload"]["sessionId"]] =
          e["payload"]["status"].get<std::string>() + ": " + e["payload"]["note"].get<std::string>();
    }
  }
  EXPECT_EQ(finished, (std::map<std::string, std::string>{
                          {"cloud-away", "deferred: project for cloud-away not imported on this device"},
                          {"cloud-done", "skipped: already migrated (local meta ref exists)"},
                          // The first step that needs the cloud: this device has no key pair.
                          {"cloud-new", "failed: hydration init: missing _device_keypair in local DB - this device "
                                        "has never run the app"},
                      }))
      << r.out;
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
  // The project's repository is not in the store.
  EXPECT_NE(r.out.find("  failed 11111111-2222-3333-4444-555555555555 bare repo missing: "), std::string::npos) << r.out;
  EXPECT_NE(state_text().find("\"status\": \"failed\""), std::string::npos);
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


// A data directory whose sessions the start-up run converts with --push into the store and
// `origin` (the smart-HTTP test server), its scratch space in a temporary directory of its own.
struct StartUpData : ProgramTest {
  stdfs::path bare;
  stdfs::path origin;
  stdfs::path scratch = fx.tmp / "scratch";
  std::optional<environment::testing::GitHttpServer> server;
  std::vector<std::string> ids = {"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002",
                                  "cccccccc-0000-4000-8000-000000000003", "dddddddd-0000-4000-8000-000000000004"};
  std::vector<stdfs::path> legacy_files;

  void TestBody() override {}
  void SetUp() override {
    bare = fx.make_bare("acme", "base", {"main", "feat", "work"});
    auto served = fx.tmp / "srv";
    origin = served / "origin.git";
    stdfs::create_directories(served);
    stdfs::create_directories(scratch);
    ASSERT_EQ(std::system(("git init -q --bare " + origin.string() + " && git -C " + origin.string() +
                           " config http.receivepack true")
                              .c_str()),
              0);
    server.emplace(served);
    ASSERT_EQ(std::system(("git -C " + bare.string() + " remote add origin " + server->url("origin.git")).c_str()), 0);
    auto host = server->url("x").substr(std::string("http://").size());
    fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                   "VALUES ('t1', ?1, 'github', 'tok', 't', 't')",
                   host.substr(0, host.find('/')));
    // A published pull request, a branch of its own, another pull request.
    fx.add_session(ids[0], {{"branch_name", std::string("feat")}, {"pr_number", int64_t{5}}});
    fx.add_session(ids[1], {{"branch_name", std::string("work")}, {"base_branch", std::string("main")}});
    fx.add_session(ids[2], {{"branch_name", std::string("feat")}, {"pr_number", int64_t{6}}, {"title", std::string("T")}});
    // A chain of two checkpoints on main, each adding a file.
    const std::string base = sh("git -C " + bare.string() + " rev-parse main").substr(0, 40);
    fx.add_session(ids[3], {{"branch_name", std::string("chain")}, {"current_checkpoint_id", std::string("cp2")}});
    auto checkpoint = [&](const std::string& cp, const std::optional<std::string>& parent, const std::string& file) {
      stdfs::path dir = fx.data_dir / "checkpoints" / ids[3] / cp;
      stdfs::create_directories(dir);
      std::ofstream(dir / "workspace.delta.json")
          << R"({"format_version":1,"operations":[{"op":"Add","path":")" << file << R"(","content":")"
          << base64_encode(file + " text\n") << R"("}]})";
      codec::Json manifest = {{"workspace_delta_artifact", {{"artifact_path", (dir / "workspace.delta.json").string()}}}};
      std::ofstream(dir / "manifest.json") << manifest.dump();
      legacy_files.push_back(dir / "workspace.delta.json");
      legacy_files.push_back(dir / "manifest.json");
      std::map<std::string, db::SqlValue> columns = {{"manifest_path", (dir / "manifest.json").string()},
                                                     {"base_oid", base},
                                                     {"hydration_status", std::string("ready")},
                                                     {"created_at", "2024-01-0" + cp.substr(2) + "T00:00:00+00:00"}};
      if (parent) columns["parent_checkpoint_id"] = *parent;
      fx.add_checkpoint(cp, ids[3], columns);
    };
    checkpoint("cp1", std::nullopt, "a.txt");
    checkpoint("cp2", std::string("cp1"), "b.txt");
  }
  // The legacy files a conversion only reads, with their bytes.
  std::map<std::string, std::string> legacy_bytes() const {
    std::map<std::string, std::string> out;
    for (const auto& f : legacy_files) {
      std::ifstream in(f, std::ios::binary);
      out[f.string()] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
  }
  std::map<std::string, std::optional<std::string>> env() const { return {{"TMPDIR", scratch.string()}}; }
  static std::string sh(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  }
  std::string refs(const stdfs::path& repo, const std::string& under = "refs/vornelith") const {
    return sh("git -C " + repo.string() + " for-each-ref --format='%(refname) %(objectname)' " + under);
  }
  static std::string without_payloads(const std::string& listing) {
    std::string out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);)
      if (l.find("/payloads/") == std::string::npos) out += l + "\n";
    return out;
  }
  std::string ref_names(const stdfs::path& repo) const {
    return sh("git -C " + repo.string() + " for-each-ref --format='%(refname)' refs/vornelith");
  }
  std::vector<std::string> rows(const std::string& sql) const {
    std::vector<std::string> out;
    for (const auto& row : fx.db->query(sql)) out.push_back(row.get<std::string>("k"));
    std::sort(out.begin(), out.end());
    return out;
  }
  // What a finished conversion leaves, commit ids aside (each run stamps its own times).
  std::vector<std::string> end_state() const {
    std::vector<std::string> all = {ref_names(bare), ref_names(origin)};
    for (const auto& r : rows("SELECT id || ' ' || COALESCE(cli_session_id, '-') AS k FROM sessions_v2"))
      all.push_back(r);
    for (const auto& r : rows("SELECT short_sid || ' ' || source_table AS k FROM migration_undo")) all.push_back(r);
    for (const auto& r : rows("SELECT id AS k FROM sessions")) all.push_back("legacy " + r);
    return all;
  }
  bool scratch_empty() const { return stdfs::is_empty(scratch); }
};

struct StartUpConversionTest : StartUpData {};

TEST_F(StartUpConversionTest, APushedRunFillsStoreAndOriginAndASecondChangesNothing) {
  const auto files = legacy_bytes();
  auto r = run({"--app-startup-json", "--push"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> status;
  for (const auto& e : events(r.out)) {
    if (e["event"] == "session_finished")
      status[e["payload"]["sessionId"].get<std::string>()] = e["payload"]["status"].get<std::string>() + " " +
                                                               e["payload"]["note"].dump();
  }
  ASSERT_EQ(status.size(), ids.size()) << r.out;
  for (const auto& id : ids) EXPECT_TRUE(status[id].starts_with("migrated ")) << id << ": " << status[id];
  for (const auto& id : ids) {
    const std::string meta = "refs/vornelith/sessions/" + short_sid_from_uuid(id) + "/meta";
    EXPECT_NE(refs(origin).find(meta + " "), std::string::npos) << meta;
  }
  // Origin has every ref but the chain's payloads, which a fresh conversion does not push.
  EXPECT_EQ(refs(origin), without_payloads(refs(bare)));
  EXPECT_NE(refs(ruzorivuv::vorn::payload_repository_dir(bare)).find("/payloads/"), std::string::npos);
  // The chain's current checkpoint holds both files on main's tree.
  const std::string line = "refs/vornelith/sessions/" + short_sid_from_uuid(ids[3]) + "/lines/";
  const std::string lines = sh("git -C " + bare.string() + " for-each-ref --format='%(refname)' " + line);
  ASSERT_FALSE(lines.empty()) << refs(bare);
  const std::string tip = lines.substr(0, lines.find('\n'));
  EXPECT_EQ(sh("git -C " + bare.string() + " ls-tree --name-only " + tip), "a.txt\nb.txt\nf.txt\n");
  EXPECT_EQ(sh("git -C " + bare.string() + " show " + tip + ":b.txt"), "b.txt text\n");
  EXPECT_TRUE(fx.dump("sessions").empty());
  EXPECT_EQ(fx.dump("sessions_v2").size(), ids.size());
  EXPECT_TRUE(scratch_empty());

  const auto store = refs(bare), remote = refs(origin);
  const auto v2 = fx.dump("sessions_v2"), undo = fx.dump("migration_undo");
  r = run({"--app-startup-json", "--push"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(refs(bare), store);
  EXPECT_EQ(refs(origin), remote);
  EXPECT_EQ(fx.dump("sessions_v2"), v2);
  EXPECT_EQ(fx.dump("migration_undo"), undo);
  EXPECT_TRUE(scratch_empty());
  EXPECT_EQ(legacy_bytes(), files);
}

TEST_F(StartUpConversionTest, KilledAfterTheFirstSessionARerunReachesTheSameEnd) {
  const auto out_file = fx.tmp / "events.jsonl";
  const auto before_files = legacy_bytes();
  {
    const std::string d = fx.tmp.path().string();
    std::ofstream hook(origin / "hooks" / "pre-receive");
    hook << "#!/bin/sh\nif [ -e '" << d << "/first' ]; then touch '" << d << "/hung'; while [ -e '" << d
         << "/hold' ]; do sleep 0.1; done; exit 1; fi\ntouch '" << d << "/first'\n";
    std::ofstream(fx.tmp / "hold") << "";
  }
  stdfs::permissions(origin / "hooks" / "pre-receive", stdfs::perms::owner_all);
  {
    vornelith::testing::ChildProcess tool(
        {"/bin/sh", "-c", "exec \"$0\" --app-startup-json --push --allow-running-app > \"$1\"", MIGRATE_PROGRAM,
         out_file.string()},
        {{"VORNELITH_DATA_DIR", fx.data_dir.string()}, {"VORNELITH_HOME", fx.home.string()},
         {"VORNELITH_CONVEX_URL", std::nullopt}, {"TMPDIR", scratch.string()}},
        fx.tmp / "tool.err");
    // Origin takes the first session's push and holds the next one until the tool is gone.
    ASSERT_TRUE(tool.wait_until([&] { return stdfs::exists(fx.tmp / "hung"); }, std::chrono::seconds(60)));
    tool.signal(SIGKILL);
    tool.wait_exit(std::chrono::seconds(10));
  }
  stdfs::remove(fx.tmp / "hold");
  stdfs::remove(origin / "hooks" / "pre-receive");
  {
    std::ifstream in(out_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t finished = 0;
    for (size_t at = 0; (at = text.find("\"session_finished\"", at)) != std::string::npos; ++at) ++finished;
    EXPECT_EQ(finished, 1u) << text;
  }
  EXPECT_EQ(fx.dump("sessions").size(), ids.size() - 1);
  // Every legacy file is there as it was, every legacy row readable in its table or as its snapshot.
  EXPECT_EQ(legacy_bytes(), before_files);
  for (const auto& cp : {"cp1", "cp2"}) {
    auto rows = fx.db->query_value<int64_t>("SELECT COUNT(*) FROM session_checkpoints WHERE id = ?1", std::string(cp));
    auto saved = fx.db->query_value<int64_t>(
        "SELECT COUNT(*) FROM migration_undo WHERE source_table = 'session_checkpoints' AND row_data LIKE ?1",
        "%\"id\":\"" + std::string(cp) + "\"%");
    EXPECT_EQ(rows.value_or(0) + saved.value_or(0), 1) << cp;
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto legacy = fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions WHERE id = ?1", id);
    auto saved = fx.db->query_value<int64_t>(
        "SELECT COUNT(*) FROM migration_undo WHERE short_sid = ?1 AND source_table = 'sessions'",
        short_sid_from_uuid(id));
    EXPECT_EQ(legacy.value_or(0) + saved.value_or(0), 1);
  }
  auto r = run({"--app-startup-json", "--push"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto resumed = end_state();
  EXPECT_EQ(refs(origin), without_payloads(refs(bare)));

  // The same data converted in one go.
  StartUpData fresh;
  fresh.SetUp();
  auto again = fresh.run({"--app-startup-json", "--push"}, fresh.env());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(resumed, fresh.end_state());
  EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace vornelith::migrate
