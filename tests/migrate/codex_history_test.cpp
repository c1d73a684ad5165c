#include "migrate/codex_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <git2.h>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
using vornelith::testing::HermeticHome;
using vornelith::testing::ScopedEnv;
using vornelith::testing::TempDir;

void set_mtime(const stdfs::path& p, int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string meta_line(const std::string& id, const std::string& cwd, const std::string& originator = "codex-tui",
                      const std::string& extra = "") {
  return R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-01-31T10:05:07.250+01:00","cwd":")" + cwd + R"(","originator":")" + originator +
         R"(","cli_version":"0.9")" + extra + "}}\n";
}
std::string user_line(const std::string& message) {
  return R"({"timestamp":"2026-01-31T09:06:00Z","type":"event_msg","payload":{"type":"user_message","message":")" +
         message + "\"}}\n";
}

// A hermetic HOME (with the store home inside) and a Codex home named by CODEX_HOME.
class CodexHistory : public ::testing::Test {
 protected:
  CodexHistory() { env_.set("CODEX_HOME", codex_.path().string()); }

  const stdfs::path& codex() const { return codex_.path(); }
  stdfs::path db_path() const { return codex() / "state_5.sqlite"; }

  stdfs::path rollout(const std::string& day, const std::string& id, const std::string& content, int64_t mtime) {
    auto p = codex_.write("sessions/" + day + "/rollout-2026-01-30T10-00-00-" + id + ".jsonl", content);
    set_mtime(p, mtime);
    return p;
  }

  // Codex's thread database with the columns the row is written to; `tools` adds the tools table
  // with a stale row of the thread and one of another.
  void make_thread_database(const std::string& thread, bool tools = true) {
    auto c = db::Connection::open(db_path());
    c->execute_script(R"(
      CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT NULL,
        title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL,
        tokens_used INTEGER NOT NULL DEFAULT 0, has_user_event INTEGER NOT NULL DEFAULT 0,
        archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT, git_origin_url TEXT,
        cli_version TEXT NOT NULL DEFAULT '', first_user_message TEXT NOT NULL DEFAULT '', agent_nickname TEXT,
        agent_role TEXT, memory_mode TEXT NOT NULL DEFAULT 'enabled', model TEXT, reasoning_effort TEXT,
        agent_path TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);
    )");
    if (tools) {
      c->execute_script("CREATE TABLE thread_dynamic_tools (thread_id TEXT NOT NULL, name TEXT NOT NULL);");
      c->execute("INSERT INTO thread_dynamic_tools VALUES (?1, 'stale'), ('another', 'kept')", thread);
    }
  }

  std::vector<stdfs::path> rollouts_of(const std::string& id) const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::recursive_directory_iterator(codex() / "sessions"))
      if (e.is_regular_file() && codex_rollout_id_from_path(e.path()) == id) out.push_back(e.path());
    return out;
  }

  HermeticHome hermetic_;
  TempDir codex_;
  ScopedEnv env_;
  const std::string kTarget = "11111111-2222-4333-8444-555555555555";
};

TEST_F(CodexHistory, HomeFromCodexHomeElseHome) {
  env_.set("HOME", "/nowhere");
  EXPECT_EQ(codex_home(), codex());
  env_.set("CODEX_HOME", "");
  EXPECT_EQ(codex_home(), stdfs::path("/nowhere/.codex"));
  env_.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(codex_home(), stdfs::path("/nowhere/.codex"));
}

TEST(CodexRolloutId, FromTheFileName) {
  struct Case {
    std::string path;
    std::optional<std::string> id;
  } cases[] = {
      {"/h/sessions/2026/01/30/rollout-2026-01-30T10-00-00-abc.jsonl", "abc"},
      {"rollout-2026-01-30T10-00-00-a-b-c.jsonl", "a-b-c"},
      {"rollout-XXXXXXXXXXXXXXXXXXX-i.jsonl", "i"},  // the stamp is not examined
      {"rollout-2026-01-30T10-00-00-.jsonl", std::nullopt},
      {"rollout-2026-01-30T10-00-00x-abc.jsonl", std::nullopt},
      {"rollout-2026-01-30T10-00-00-abc.json", std::nullopt},
      {"rollout-2026-01-30T10-00-00-abc.jsonl.bak", std::nullopt},
      {"Rollout-2026-01-30T10-00-00-abc.jsonl", std::nullopt},
      {"rollout-2026-01-30T10-00-00-\xff.jsonl", std::nullopt},
      {"rollout-.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_rollout_id_from_path(c.path), c.id) << c.path;
}

TEST_F(CodexHistory, ReadByIdTakesTheNewestFileOfExactlyThatId) {
  rollout("2026/01/29", "abc", "older\n", 1000);
  rollout("2026/01/30", "abc", "newest\n", 3000);
  rollout("2026/01/30/deeper", "abc", "middle\n", 2000);
  // Its name ends with the id, but it carries another one.
  rollout("2026/01/31", "zabc", "other id\n", 9000);
  codex_.write("sessions/2026/01/31/notes-abc.jsonl", "not a rollout\n");
  EXPECT_EQ(read_codex_rollout_by_id("abc"), std::optional<std::string>("newest\n"));
  EXPECT_EQ(read_codex_rollout_by_id("zabc"), std::optional<std::string>("other id\n"));
  EXPECT_EQ(read_codex_rollout_by_id("bc"), std::nullopt);
}

TEST_F(CodexHistory, ReadByIdNewestEmptyGivesNothing) {
  rollout("2026/01/29", "abc", "older\n", 1000);
  rollout("2026/01/30", "abc", "", 2000);
  EXPECT_EQ(read_codex_rollout_by_id("abc"), std::nullopt);
}

TEST_F(CodexHistory, WithoutSessionsDirectoryNothingIsFound) {
  EXPECT_EQ(read_codex_rollout_by_id("abc"), std::nullopt);
  EXPECT_EQ(find_codex_rollout_for_cwd("/w"), std::nullopt);
}

TEST_F(CodexHistory, ReadByIdFailsOnlyWhenTheChosenFileCannotBeRead) {
  rollout("2026/01/29", "abc", "older\n", 1000);
  // A link is tested as a file; this one leads to a directory, which cannot be read.
  stdfs::create_directories(codex() / "elsewhere");
  const stdfs::path link = codex() / "sessions/2026/01/30/rollout-2026-01-30T10-00-00-abc.jsonl";
  stdfs::create_directories(link.parent_path());
  stdfs::create_directory_symlink(codex() / "elsewhere", link);
  set_mtime(link, 2000);
  EXPECT_THROW(read_codex_rollout_by_id("abc"), pty::CodexStorageError);
}

TEST_F(CodexHistory, FindForCwdTakesTheNewestInteractiveRolloutOfThatDirectory) {
  const std::string cwd = "/data/workspaces/legacy-1";
  auto wanted = rollout("2026/01/28", "a", meta_line("a", cwd) + user_line("hi"), 1000);
  // Newer, but not interactive, or not this directory, or not on the first line, or no payload.
  rollout("2026/01/29", "b", meta_line("b", cwd, "codex_exec"), 5000);
  rollout("2026/01/29", "c", meta_line("c", cwd + "/sub"), 5000);
  rollout("2026/01/29", "d", user_line("x") + meta_line("d", cwd), 5000);
  rollout("2026/01/29", "e", R"({"type":"session_meta","cwd":")" + cwd + "\"}\n", 5000);
  rollout("2026/01/29", "f", "not json\n" + meta_line("f", cwd), 5000);
  rollout("2026/01/29", "g", "", 5000);
  codex_.write("sessions/2026/01/29/other-g.jsonl", meta_line("g", cwd));
  EXPECT_EQ(find_codex_rollout_for_cwd(cwd), wanted);

  auto newer = rollout("2026/02/01", "h", meta_line("h", cwd), 2000);
  EXPECT_EQ(find_codex_rollout_for_cwd(cwd), newer);
}

TEST_F(CodexHistory, FindForCwdComparesADirectoryThatIsNotUtf8InItsReplacedForm) {
  auto p = rollout("2026/01/28", "a", meta_line("a", "/w/\xef\xbf\xbd"), 1000);
  EXPECT_EQ(find_codex_rollout_for_cwd(std::string("/w/\xfe")), p);
}

TEST_F(CodexHistory, WriteNamesDayAndFileAfterTheUtcTime) {
  // Far east of UTC, so that for most of the day the local date is not the UTC one.
  env_.set("TZ", "Pacific/Kiritimati");
  ::tzset();
  const auto before = std::chrono::system_clock::now();
  auto written = write_codex_rollout_for_id(kTarget, "line\n");
  const auto after = std::chrono::system_clock::now();
  env_.set("TZ", std::nullopt);
  ::tzset();

  ASSERT_TRUE(written);
  EXPECT_EQ(fs::read_file(*written), "line\n");
  bool named_now = false;
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += std::chrono::seconds(1)) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char day[16], stamp[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
    named_now |= *written == codex() / "sessions" / day / ("rollout-" + std::string(stamp) + "-" + kTarget + ".jsonl");
  }
  EXPECT_TRUE(named_now) << *written;
  EXPECT_EQ(codex_rollout_id_from_path(*written), kTarget);
}

TEST_F(CodexHistory, ThreadMetadataForTheMigration) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> title;
    std::string expected_title, expected_preview;
    int64_t has_user_event;
  } cases[] = {
      {"a given title is trimmed; the preview stays the first user message",
       meta_line("a", "/w") + user_line("  ") + user_line("Fix the build"), std::string("  My session \n"),
       "My session", "Fix the build", 1},
      {"a blank title falls back to the first user message", meta_line("a", "/w") + user_line("Fix the build"),
       std::string(" \t "), "Fix the build", "Fix the build", 1},
      {"without either the thread id", meta_line("a", "/w"), std::nullopt, kTarget, kTarget, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = codex_.write("r.jsonl", c.content);
    CodexThreadMetadata m = codex_rollout_thread_metadata(p.string(), kTarget, c.title);
    EXPECT_EQ(m.title, c.expected_title);
    EXPECT_EQ(m.preview, c.expected_preview);
    EXPECT_EQ(m.has_user_event, c.has_user_event);
    // 10:05:07.250 at +01:00
    EXPECT_EQ(m.created_at_ms, 1769850307250);
    EXPECT_EQ(m.created_at, 1769850307);
  }
}

TEST_F(CodexHistory, ThreadMetadataIsDatedByThePayloadOnly) {
  auto p = codex_.write(
      "r.jsonl", R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":"a"}})" "\n");
  const int64_t before = unix_millis_now();
  CodexThreadMetadata m = codex_rollout_thread_metadata(p.string(), kTarget, std::nullopt);
  EXPECT_GE(m.created_at_ms, before);
  EXPECT_LE(m.created_at_ms, unix_millis_now());
}

TEST(MigratedCliSessionParts, ByAgentType) {
  const std::string sid = "0123456789abc";
  struct Case {
    std::optional<std::string> agent;
    std::optional<std::string> source;
    MigratedCliSession expected;
  } cases[] = {
      {std::string("claude-code"), std::string("legacy"),
       {deterministic_cli_session_uuid("claude-code", sid), std::string("legacy")}},
      {std::string("codex"), std::nullopt, {deterministic_cli_session_uuid("codex", sid), std::nullopt}},
      {std::string("opencode"), std::string("legacy"), {}},
      {std::string("Codex"), std::string("legacy"), {}},
      {std::nullopt, std::string("legacy"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.value_or("(none)"));
    MigratedCliSession plan = resolve_migrated_cli_session_from_parts(c.agent, sid, c.source);
    EXPECT_EQ(plan.target_cli_session_id, c.expected.target_cli_session_id);
    EXPECT_EQ(plan.source_cli_session_id, c.expected.source_cli_session_id);
  }
  EXPECT_NE(deterministic_cli_session_uuid("claude-code", sid), deterministic_cli_session_uuid("codex", sid));
}

// A legacy Codex session with no recorded conversation id, whose conversation Codex recorded for
// its legacy workspace directory.
class CodexContinuity : public CodexHistory {
 protected:
  const std::string legacy_id = "9f8e7d6c-5b4a-4321-8fed-cba987654321";
  const std::string short_sid = short_sid_from_uuid(legacy_id);
  const stdfs::path data_dir = hermetic_.home() / "data";
  const stdfs::path workspace = data_dir / "workspaces" / legacy_id;
  const std::string target = *deterministic_cli_session_uuid("codex", short_sid);
  const stdfs::path worktree = stdfs::path(std::getenv("VORNELITH_HOME")) / "w" / short_sid;

  std::string legacy_rollout() const {
    return meta_line("legacy-conv", workspace.string()) + "\r\n" +
           R"({"type":"response_item","payload":{"sessionId":"legacy-conv","cwd":")" + workspace.string() +
           R"(","text":"legacy-conv stays inside text"}})" "\n" + user_line("Port the parser");
  }

  MigratedCliSession resolve(const std::optional<std::string>& cli_session_id,
                             const std::optional<std::string>& title = std::string("Parser port")) {
    return resolve_migrated_cli_session(std::string("codex"), cli_session_id, title, legacy_id, data_dir);
  }
};

TEST_F(CodexContinuity, LegacyRolloutIsCopiedUnderTheTargetAndRegistered) {
  make_thread_database(target);
  auto legacy = rollout("2026/01/30", "legacy-conv", legacy_rollout(), 1000);
  const int64_t before = unix_millis_now();
  MigratedCliSession plan = resolve(std::string("   "));
  const int64_t after = unix_millis_now();

  EXPECT_EQ(plan.target_cli_session_id, target);
  EXPECT_EQ(plan.source_cli_session_id, std::optional<std::string>("legacy-conv"));
  EXPECT_EQ(fs::read_file(legacy), legacy_rollout());  // the legacy rollout stays as it was

  auto copies = rollouts_of(target);
  ASSERT_EQ(copies.size(), 1u);
  const std::string w = worktree.string();
  EXPECT_EQ(fs::read_file(copies[0]),
            R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":")" + target +
                R"(","timestamp":"2026-01-31T10:05:07.250+01:00","cwd":")" + w +
                R"(","originator":"codex-tui","cli_version":"0.9"}})" "\n" +
                R"({"type":"response_item","payload":{"sessionId":")" + target + R"(","cwd":")" + w +
                R"(","text":"legacy-conv stays inside text"}})" "\n" + user_line("Port the parser"));

  auto c = db::Connection::open(db_path());
  auto row = c->query_one("SELECT * FROM threads WHERE id = ?1", target);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("rollout_path"), copies[0].string());
  EXPECT_EQ(row->get<std::string>("cwd"), w);
  EXPECT_EQ(row->get<std::string>("title"), "Parser port");
  EXPECT_EQ(row->get<std::string>("preview"), "Port the parser");
  EXPECT_EQ(row->get<std::string>("first_user_message"), "Port the parser");
  EXPECT_EQ(row->get<int64_t>("has_user_event"), 1);
  EXPECT_EQ(row->get<int64_t>("created_at_ms"), 1769850307250);
  EXPECT_EQ(row->get<int64_t>("created_at"), 1769850307);
  EXPECT_GE(row->get<int64_t>("updated_at_ms"), before);
  EXPECT_LE(row->get<int64_t>("updated_at_ms"), after);
  EXPECT_EQ(row->get<std::string>("cli_version"), "0.9");
  EXPECT_EQ(row->get<std::string>("source"), "cli");
  EXPECT_EQ(row->get<std::string>("thread_source"), "user");
  EXPECT_EQ(row->get<std::string>("model"), "gpt-5.5");
  EXPECT_EQ(row->get<int64_t>("tokens_used"), 0);
  EXPECT_FALSE(row->get<std::optional<std::string>>("git_sha"));
  EXPECT_EQ(*c->query_value<int64_t>("SELECT COUNT(*) FROM thread_dynamic_tools WHERE thread_id = ?1", target), 0);
  EXPECT_EQ(*c->query_value<int64_t>("SELECT COUNT(*) FROM thread_dynamic_tools"), 1);

  // A rerun writes another copy and replaces the row with it.
  plan = resolve(std::nullopt);
  auto again = rollouts_of(target);
  EXPECT_GE(again.size(), 1u);
  EXPECT_EQ(*c->query_value<int64_t>("SELECT COUNT(*) FROM threads"), 1);
}

TEST_F(CodexContinuity, WithoutThreadDatabaseTheCopyIsWrittenAndNoDatabaseMade) {
  rollout("2026/01/30", "legacy-conv", legacy_rollout(), 1000);
  MigratedCliSession plan = resolve(std::nullopt);
  EXPECT_EQ(plan.source_cli_session_id, std::optional<std::string>("legacy-conv"));
  EXPECT_EQ(rollouts_of(target).size(), 1u);
  EXPECT_FALSE(stdfs::exists(db_path()));
}

TEST_F(CodexContinuity, FailedClearingOfToolsFailsTheRegistrationAndKeepsTheCopy) {
  make_thread_database(target, /*tools=*/false);
  rollout("2026/01/30", "legacy-conv", legacy_rollout(), 1000);
  EXPECT_THROW(resolve(std::nullopt), pty::CodexStorageError);
  EXPECT_EQ(rollouts_of(target).size(), 1u);
}

TEST_F(CodexContinuity, RecordedIdIsTrimmedAndPreferredOverTheWorkspaceRollout) {
  rollout("2026/01/30", "legacy-conv", legacy_rollout(), 1000);
  rollout("2026/01/30", "recorded", meta_line("recorded", "/elsewhere"), 1000);
  MigratedCliSession plan = resolve(std::string("  recorded \n"));
  EXPECT_EQ(plan.source_cli_session_id, std::optional<std::string>("recorded"));
  auto copies = rollouts_of(target);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(fs::read_file(copies[0]).find("\"cwd\":\"" + worktree.string() + "\""), std::string::npos);
}

TEST_F(CodexContinuity, WithoutAnyLegacyConversationNothingIsWritten) {
  MigratedCliSession plan = resolve(std::string(""));
  EXPECT_EQ(plan.target_cli_session_id, target);
  EXPECT_EQ(plan.source_cli_session_id, std::nullopt);
  EXPECT_FALSE(stdfs::exists(codex() / "sessions"));
}

TEST_F(CodexContinuity, OtherAgentsTouchNothing) {
  rollout("2026/01/30", "legacy-conv", legacy_rollout(), 1000);
  for (const char* agent : {"opencode", "claude-code"}) {
    MigratedCliSession plan =
        resolve_migrated_cli_session(std::string(agent), std::string(" legacy-conv "), std::nullopt, legacy_id, data_dir);
    if (std::string(agent) == "opencode") {
      EXPECT_FALSE(plan.target_cli_session_id) << agent;
      EXPECT_FALSE(plan.source_cli_session_id) << agent;
    } else {
      EXPECT_EQ(plan.target_cli_session_id, deterministic_cli_session_uuid("claude-code", short_sid));
      EXPECT_EQ(plan.source_cli_session_id, std::optional<std::string>("legacy-conv"));
    }
  }
  EXPECT_EQ(rollouts_of(target).size(), 0u);
  EXPECT_EQ(rollouts_of(*deterministic_cli_session_uuid("claude-code", short_sid)).size(), 0u);
}

// A migrated session's record in a bare repository.
class MetaRepair : public CodexContinuity {
 protected:
  MetaRepair() {
    git_libgit2_init();
    git_repository* repo = nullptr;
    EXPECT_EQ(git_repository_init(&repo, bare.c_str(), 1), 0);
    git_repository_free(repo);
  }
  ~MetaRepair() override { git_libgit2_shutdown(); }

  SessionMeta record(const std::optional<std::string>& agent, const std::optional<std::string>& cli_session_id) {
    SessionMeta meta;
    meta.short_sid = short_sid;
    meta.session_id = legacy_id;
    meta.title = "Recorded title";
    meta.agent_type = agent;
    meta.cli_session_id = cli_session_id;
    update_meta_ref(bare, short_sid, meta, "migrated");
    return meta;
  }
  // The meta ref's commit id and message.
  std::pair<std::string, std::string> meta_commit() const {
    git_repository* repo = nullptr;
    git_repository_open_bare(&repo, bare.c_str());
    git_oid oid{};
    std::pair<std::string, std::string> out;
    if (git_reference_name_to_id(&oid, repo, meta_ref_name(short_sid).c_str()) == 0) {
      git_commit* c = nullptr;
      git_commit_lookup(&c, repo, &oid);
      out = {git_oid_tostr_s(&oid), git_commit_message(c)};
      git_commit_free(c);
    }
    git_repository_free(repo);
    return out;
  }

  const stdfs::path bare = hermetic_.home() / "store.git";
};

TEST_F(MetaRepair, RecordAlreadyOnTheTargetIsNotWritten) {
  SessionMeta meta = record(std::string("codex"), target);
  const auto before = meta_commit();
  EXPECT_EQ(repair_existing_migrated_meta(meta, data_dir, std::nullopt, bare, short_sid), meta);
  EXPECT_EQ(meta_commit(), before);
}

TEST_F(MetaRepair, OtherAgentsAndRecordsWithoutSessionIdStayAsTheyAre) {
  SessionMeta opencode = record(std::string("opencode"), std::string("x"));
  const auto before = meta_commit();
  EXPECT_EQ(repair_existing_migrated_meta(opencode, data_dir, std::nullopt, bare, short_sid), opencode);
  SessionMeta no_id = opencode;
  no_id.agent_type = "claude-code";
  no_id.session_id.reset();
  EXPECT_EQ(repair_existing_migrated_meta(no_id, data_dir, std::nullopt, bare, short_sid), no_id);
  EXPECT_EQ(meta_commit(), before);
}

TEST_F(MetaRepair, IdDifferingBySpacesIsRewritten) {
  const std::string claude = *deterministic_cli_session_uuid("claude-code", short_sid);
  SessionMeta meta = record(std::string("claude-code"), " " + claude + " ");
  SessionMeta repaired = repair_existing_migrated_meta(meta, data_dir, std::nullopt, bare, short_sid);
  EXPECT_EQ(repaired.cli_session_id, claude);
  EXPECT_EQ(meta_commit().second, "session meta repair: claude-code cli_session_id");
  EXPECT_EQ(SessionMeta::load(bare, short_sid), repaired);
}

TEST_F(MetaRepair, CodexWithoutWorkspaceRolloutCarriesTheRecordedConversation) {
  make_thread_database(target);
  rollout("2026/01/30", "recorded", meta_line("recorded", "/old") + user_line("Hello"), 1000);
  SessionMeta meta = record(std::string("codex"), std::string(" recorded "));
  SessionMeta repaired = repair_existing_migrated_meta(meta, data_dir, std::nullopt, bare, short_sid);
  EXPECT_EQ(repaired.cli_session_id, target);
  EXPECT_EQ(meta_commit().second, "session meta repair: codex cli_session_id");
  ASSERT_EQ(rollouts_of(target).size(), 1u);
  auto c = db::Connection::open(db_path());
  auto row = c->query_one("SELECT title, cwd FROM threads WHERE id = ?1", target);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("title"), "Recorded title");
  EXPECT_EQ(row->get<std::string>("cwd"), worktree.string());
}

}  // namespace
}  // namespace vornelith::migrate
