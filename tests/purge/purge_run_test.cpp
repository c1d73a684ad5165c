// Whole runs of the purge, in process, over a real migrated database with legacy rows and real
// checkpoint directories in a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "db/database.hpp"
#include "common/paths.hpp"
#include "purge/purge.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::purge {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Durations differ from run to run; everything else is compared exactly.
std::string without_durations(const std::string& text) {
  static const std::regex duration(R"(in [0-9]+(\.[0-9]+)?(s|ms|µs|ns)\n)");
  return std::regex_replace(text, duration, "in T\n");
}

class PurgeRunTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env;
  stdfs::path data = tmp / "data";
  stdfs::path checkpoints = data / "checkpoints";
  stdfs::path proc = tmp / "proc";  // a process table without the application
  db::Database db = [this] {
    env.set("VORNELITH_DATA_DIR", data.string());
    stdfs::create_directories(proc);
    stdfs::create_directories(data);
    auto d = db::Database::open(data / "vornelith.db");
    d.migrate();
    d.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p', 't0', 't0')");
    d.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    d.execute(
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "VALUES ('e1', 'p1', 'e1', 'e1', 't0', 't0')");
    for (const char* s : {"s1", "s2"})
      d.execute(
          "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, created_at, updated_at) "
          "VALUES (?1, 'a1', 'e1', 'p1', 't0', 't0')",
          s);
    return d;
  }();

  void add_checkpoint(const std::string& id, const std::string& session, const std::string& kind,
                      const std::string& manifest_path, const std::optional<std::string>& parent = std::nullopt) {
    db.execute(
        "INSERT INTO session_checkpoints (id, session_id, parent_checkpoint_id, kind, status, head_oid, "
        "manifest_path, created_at) VALUES (?1, ?2, ?3, ?4, 'ready', 'abc', ?5, '2024-01-01T00:00:00Z')",
        id, session, parent, kind, manifest_path);
  }
  // A checkpoint directory in the legacy layout holding `bytes` bytes besides its manifest.
  std::string add_checkpoint_dir(const std::string& session, const std::string& id, size_t bytes) {
    auto dir = checkpoints / session / id;
    tmp.write(stdfs::relative(dir / "manifest.json", tmp.path()).string(), "{}");
    tmp.write(stdfs::relative(dir / "delta.bin", tmp.path()).string(), std::string(bytes, 'd'));
    return (dir / "manifest.json").string();
  }

  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    RunOptions options;
    options.args = std::move(args);
    options.proc_root = proc;
    int status = purge::run(options, out, err);
    return {status, out.str(), err.str()};
  }
  int64_t count(const std::string& sql) { return db.query_value<int64_t>(sql).value_or(-1); }
  std::string header(const char* mode) {
    return "data dir: " + data.string() + "\ndatabase: " + (data / "vornelith.db").string() + "\nmode:     " + mode +
           "\n\n";
  }
};

TEST_F(PurgeRunTest, DryRunReportsWhatARealRunThenDoesAndTheRealRunDeletesOnlyAutomaticCheckpoints) {
  // Two automatic checkpoints with directories (one found through the fallback for an empty
  // manifest path), one whose directory is already gone, one that names a directory outside.
  auto a1 = add_checkpoint_dir("s1", "a1", 1500);
  stdfs::create_symlink("../../../../outside/big.bin", checkpoints / "s1" / "a1" / "big");  // 27 bytes
  add_checkpoint("a1", "s1", "auto_update", a1);
  add_checkpoint_dir("s2", "a2", 100);
  add_checkpoint("a2", "s2", "auto_update", "");
  add_checkpoint("a3", "s1", "auto_update", (checkpoints / "s1" / "a3" / "manifest.json").string());
  auto big = tmp.write("outside/big.bin", std::string(40000, 'x'));
  auto foreign = tmp.write("outside/c9/manifest.json", "{}");
  add_checkpoint("a4", "s1", "auto_update", foreign.string());
  // Real and work-in-progress checkpoints stay, with their directories.
  add_checkpoint("r1", "s1", "manual", add_checkpoint_dir("s1", "r1", 10), "a1");
  add_checkpoint("w1", "s1", "wip", add_checkpoint_dir("s1", "w1", 10), "r1");
  db.execute(
      "INSERT INTO session_shadow_ops (id, session_id, kind, status, checkpoint_id, result_checkpoint_id, "
      "created_at, updated_at) VALUES ('op1', 's1', 'restore', 'done', 'a2', 'r1', 't0', 't0')");
  db.execute("UPDATE sessions SET current_checkpoint_id = 'a1' WHERE id = 's1'");

  // 2 + 1500 + 27 bytes in a1, 2 + 100 in a2.
  const std::string disk_pass = "disk pass: 2 dirs removed, 1 dirs missing, 1.59 KB freed in T\n";
  const std::string outside_warning =
      "warn: not removing " + (tmp / "outside" / "c9").string() + ": it lies outside " + checkpoints.string() +
      " (continuing)\n";

  auto dry = run({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(without_durations(dry.out), header("DRY RUN") + "legacy auto_update rows: 4\n" +
                                            "loaded 4 row metadata in T\n" + disk_pass +
                                            "\ndry run only. re-run without --dry-run to commit.\n");
  EXPECT_EQ(dry.err, outside_warning);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_checkpoints"), 6);
  EXPECT_TRUE(stdfs::exists(checkpoints / "s1" / "a1" / "delta.bin"));
  EXPECT_TRUE(stdfs::exists(checkpoints / "s2" / "a2" / "delta.bin"));

  auto real = run({});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(without_durations(real.out), header("DELETE") + "legacy auto_update rows: 4\n" +
                                             "loaded 4 row metadata in T\n" + disk_pass +
                                             "DB pass: 4 rows deleted in T\nVACUUM: completed in T\n\ndone.\n");
  EXPECT_EQ(real.err, outside_warning);

  // Rows: only the automatic ones went; references to them were cleared, nothing cascaded.
  auto left = db.query("SELECT id, parent_checkpoint_id FROM session_checkpoints ORDER BY id");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].get<std::string>("id"), "r1");
  EXPECT_EQ(left[0].get<std::optional<std::string>>("parent_checkpoint_id"), std::nullopt);
  EXPECT_EQ(left[1].get<std::string>("id"), "w1");
  EXPECT_EQ(left[1].get<std::optional<std::string>>("parent_checkpoint_id"), "r1");
  auto op = db.query_one("SELECT checkpoint_id, result_checkpoint_id FROM session_shadow_ops WHERE id = 'op1'");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->get<std::optional<std::string>>("checkpoint_id"), std::nullopt);
  EXPECT_EQ(op->get<std::optional<std::string>>("result_checkpoint_id"), "r1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);

  // Disk: the two directories went (the link in one, not its target); all else stayed.
  EXPECT_FALSE(stdfs::exists(checkpoints / "s1" / "a1"));
  EXPECT_FALSE(stdfs::exists(checkpoints / "s2" / "a2"));
  EXPECT_TRUE(stdfs::exists(checkpoints / "s1" / "r1" / "delta.bin"));
  EXPECT_TRUE(stdfs::exists(checkpoints / "s1" / "w1" / "delta.bin"));
  EXPECT_TRUE(stdfs::exists(big));
  EXPECT_TRUE(stdfs::exists(foreign));

  auto again = run({});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, header("DELETE") + "legacy auto_update rows: 0\nnothing to purge.\n");
  EXPECT_EQ(again.err, "");
}

TEST_F(PurgeRunTest, OnlyTheExactFlagAnywhereOnTheLineMakesADryRun) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--dry-run"}, true},
      {{"other", "--dry-run"}, true},
      {{"--dry-run", "--dry-run"}, true},
      {{}, false},
      {{"--DRY-RUN"}, false},
      {{"--dry-run=1"}, false},
      {{"--dry-run "}, false},
      {{"-n", "dry-run"}, false},
  };
  for (const auto& [args, dry] : cases) EXPECT_EQ(dry_run_requested(args), dry) << ::testing::PrintToString(args);
}

TEST_F(PurgeRunTest, ARunningApplicationStopsBothModesBeforeTheDatabaseIsOpened) {
  add_checkpoint("a1", "s1", "auto_update", add_checkpoint_dir("s1", "a1", 10));
  stdfs::create_directories(proc / "31337");
  stdfs::create_symlink("/usr/lib/vornelith/vornelith", proc / "31337" / "exe");
  for (const char* mode : {"--dry-run", "--delete"}) {
    auto r = run({mode});
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_EQ(r.out, header(std::string(mode) == "--dry-run" ? "DRY RUN" : "DELETE")) << mode;
    EXPECT_EQ(r.err,
              "error: the desktop app appears to be running (pid 31337).\n"
              "       quit it first, then re-run this command.\n");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_checkpoints"), 1);
  EXPECT_TRUE(stdfs::exists(checkpoints / "s1" / "a1"));

  // Not opened at all: a file that is no database makes no difference.
  db = db::Database::open(tmp / "other.db");
  stdfs::remove(data / "vornelith.db-wal");
  stdfs::remove(data / "vornelith.db-shm");
  tmp.write("data/vornelith.db", "not a database");
  EXPECT_EQ(run({}).status, 2);
}

TEST_F(PurgeRunTest, NoDatabaseOrNoHomeFailsBeforeAnyReport) {
  stdfs::remove(data / "vornelith.db");
  auto r = run({"--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no DB at " + (data / "vornelith.db").string() + "\n");
  EXPECT_FALSE(stdfs::exists(data / "vornelith.db"));

  env.set("VORNELITH_DATA_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"HOME not set\"\n");
}

TEST_F(PurgeRunTest, TheDataDirectoryComesFromTheVariableAsGivenElseTheApplicationsOwn) {
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_DATA_HOME", (tmp / "xdg").string());
  EXPECT_EQ(paths::resolve_data_dir(), data);  // nothing joined to it
  env.set("VORNELITH_DATA_DIR", std::string("/bad\xff"));
  EXPECT_EQ(paths::resolve_data_dir(), tmp / "xdg" / "dev.vornelith.app");
  env.set("VORNELITH_DATA_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(paths::resolve_data_dir(), tmp / "home" / ".local/share" / "dev.vornelith.app");
  env.set("HOME", std::nullopt);
  EXPECT_THROW(paths::resolve_data_dir(), paths::DataDirError);
}

TEST_F(PurgeRunTest, ADatabaseWithoutTheLegacyTableFailsWithAnErrorLine) {
  db = db::Database::open(tmp / "other.db");
  stdfs::remove_all(data);
  stdfs::create_directories(data);
  db::Database::open(data / "vornelith.db").execute("CREATE TABLE unrelated (v TEXT)");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, header("DELETE"));
  EXPECT_EQ(r.err.rfind("Error: Database error: no such table: session_checkpoints", 0), 0u) << r.err;
}

TEST_F(PurgeRunTest, AValueThatIsNotTextEndsTheRunWithoutDeletingRows) {
  add_checkpoint("a1", "s1", "auto_update", add_checkpoint_dir("s1", "a1", 10));
  db.execute(
      "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) "
      "VALUES ('a2', 's1', 'auto_update', 'ready', 'abc', X'2F746D70', 't0')");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Database error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("manifest_path"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("DB pass"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_checkpoints"), 2);
}

TEST_F(PurgeRunTest, ADirectoryThatCannotBeRemovedIsWarnedAboutAndItsRowStillGoes) {
  add_checkpoint("a1", "s1", "auto_update", add_checkpoint_dir("s1", "a1", 10));
  // Where the directory should be lies a file: removing "the directory" fails.
  tmp.write("data/checkpoints/s1/a2", "file");
  add_checkpoint("a2", "s1", "auto_update", (checkpoints / "s1" / "a2" / "manifest.json").string());
  auto r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warn: failed to remove " + (checkpoints / "s1" / "a2").string() +
                       ": Not a directory (continuing)\n");
  EXPECT_NE(r.out.find("disk pass: 1 dirs removed, 0 dirs missing, 12.00 B freed in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DB pass: 2 rows deleted in "), std::string::npos) << r.out;
  EXPECT_TRUE(stdfs::exists(checkpoints / "s1" / "a2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_checkpoints"), 0);
}

TEST_F(PurgeRunTest, ProgressIsReportedAtEveryThousandDirectoriesMeasured) {
  db.transaction([&](db::Connection& c) {
    for (int i = 0; i < 1000; ++i) {
      std::string id = "c" + std::to_string(i);
      auto dir = checkpoints / "s1" / id;
      stdfs::create_directories(dir);
      tmp.write(stdfs::relative(dir / "m", tmp.path()).string(), "ab");
      c.execute(
          "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) "
          "VALUES (?1, 's1', 'auto_update', 'ready', 'abc', ?2, 't0')",
          id, (dir / "m").string());
    }
    // A missing one does not advance the count.
    c.execute(
        "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) "
        "VALUES ('gone', 's1', 'auto_update', 'ready', 'abc', ?1, 't0')",
        (checkpoints / "s1" / "gone" / "m").string());
  });
  auto r = run({"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string progress = "  ...1000 dirs processed, 1.95 KB freed so far\n";
  auto at = r.out.find(progress);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  ...", at + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("disk pass: 1000 dirs removed, 1 dirs missing, 1.95 KB freed in "), at + progress.size());
}

}  // namespace
}  // namespace vornelith::purge
