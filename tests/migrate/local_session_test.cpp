// The conversion of one local legacy session over a real program database, a real bare
// repository in the store and its `origin` on the smart-HTTP test server (127.0.0.1): the
// outcome of each kind of legacy row, dry runs that change nothing, adoption from origin, and
// a split that fails after the refs were written and is completed by the next run.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "../environment/git_http_server.hpp"
#include "common/hash.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "environment/git2.hpp"
#include "fixture.hpp"
#include "migrate/legacy_sql.hpp"
#include "migrate/local_session.hpp"
#include "migrate/state.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_git.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
using testing::LegacyFixture;

// The session converted by most of these tests. Its short id, from short_sid_from_uuid(kId), names
// the refs and the version-2 rows that the assertions look up.
const std::string kId = "6f1c2a4e-93b0-4d7e-8c55-0a1b2c3d4e5f";

// Gives the command's standard output and drops its exit status, so a failing git command shows up
// as empty or shorter text. Setup steps that must succeed use std::system and assert on its result
// instead.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  // Output is appended by the byte count fread returned, not as a C string, so length and content
  // survive whatever the bytes are.
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// GoogleTest builds a fresh fixture for each test, so no rows, refs or server outlive a test.
// Members are destroyed in reverse order: the HTTP server goes before `fx`, whose directory holds
// the repositories it serves.
struct LocalSessionTest : ::testing::Test {
  LegacyFixture fx;
  vornelith::testing::ScopedEnv env;
  stdfs::path bare;
  stdfs::path origin;
  // Optional because the server is constructed from the served directory, which exists only once
  // SetUp has made it.
  std::optional<environment::testing::GitHttpServer> server;
  // Starts empty and is handed to each run() of the test. The tests here use sessions with rows or
  // checkpoints on disk and never fill it themselves.
  std::optional<HydrationContext> cloud;

  void SetUp() override {
    // These variables point into the fixture's directories, so a lookup through the environment
    // meets the same store and data as the explicit arguments of run().
    env.set("VORNELITH_HOME", fx.home.string());
    env.set("VORNELITH_DATA_DIR", fx.data_dir.string());
    // Git looks for ~/.gitconfig below HOME, so the git commands started by a test do not pick up
    // the one of the account that runs it.
    env.set("HOME", (fx.tmp / "user").string());
    env.set("CODEX_HOME", std::nullopt);
    // The cases depend on these names: `main` is the protected default branch and the usual base,
    // `feat` the published branch. Each tip holds an f.txt with the branch's name as content.
    bare = fx.make_bare("acme", "base", {"main", "feat"});
    auto served = fx.tmp / "srv";
    origin = served / "origin.git";
    stdfs::create_directories(served);
    // Git's HTTP backend takes pushes from unauthenticated clients only when http.receivepack is
    // switched on in the served repository, and the tests push plain refs here with the git
    // command.
    ASSERT_EQ(std::system(("git init -q --bare " + origin.string() + " && git -C " + origin.string() +
                           " config http.receivepack true")
                              .c_str()),
              0);
    server.emplace(served);
    // Comes after the server is constructed because the remote's URL is asked of the server
    // itself.
    ASSERT_EQ(std::system(("git -C " + bare.string() + " remote add origin " + server->url("origin.git")).c_str()), 0);
    // Tests dump, clear and fill migration_undo before any conversion has run, so the table has to
    // exist from the start.
    ensure_migration_sql_schema(*fx.db);
  }

  // With the default arguments this is a real conversion without push. "tester" is the name the
  // written record later carries as migrated_by, which tells a local conversion from an adopted
  // one.
  SessionOutcome run(const std::string& id, const std::string& shape, const Args& args = {}) {
    return migrate_session(id, shape, fx.home, "tester", *fx.db, args, cloud);
  }
  static Args dry() {
    Args a;
    a.dry_run = true;
    return a;
  }
  // One line per ref with its name and object id, so comparing two results as text shows a ref
  // that was created, moved or deleted. A repository without refs gives the empty string.
  std::string refs(const stdfs::path& repo) const {
    // The single quotes keep the shell from reading the parentheses of the format as its own
    // syntax.
    return sh("git -C " + repo.string() + " for-each-ref --format='%(refname) %(objectname)'");
  }
  // Resolves a revision in the bare repository. Besides branch names it is given full ref names
  // such as a session's meta ref.
  std::string hex_of(const std::string& rev) const {
    std::string out = sh("git -C " + bare.string() + " rev-parse " + rev);
    // Cuts at the first newline, so "abc\n" becomes "abc". With no output find() gives npos and
    // the result is simply empty.
    return out.substr(0, out.find('\n'));
  }
  // Everything a conversion may write: the legacy and version-2 tables, the store, origin.
  std::vector<std::string> everything() const {
    std::vector<std::string> all;
    // Both sides of a conversion are listed: the legacy tables a split empties and the tables it
    // fills. A dry run that touched either would change the result.
    for (const char* table : {"sessions", "session_checkpoints", "sessions_v2", "migration_undo"}) {
      auto rows = fx.dump(table);
      // The table's name separates its rows from the next table's, so a row that moved from one
      // table to another cannot leave the list equal.
      all.push_back(std::string(table) + ":");
      all.insert(all.end(), rows.begin(), rows.end());
    }
    // The refs stand for the repositories' state here: objects written without a ref pointing at
    // them do not show in this list.
    all.push_back(refs(bare));
    all.push_back(refs(origin));
    return all;
  }
  // A checkpoint of `session` on `base` (main's tip when none) whose manifest names a delta adding
  // `file`; its manifest's path.
  stdfs::path legacy_checkpoint(const std::string& session, const std::string& id, const std::string& kind,
                                const std::string& file, const std::string& text,
                                const std::optional<std::string>& parent = std::nullopt,
                                const std::optional<std::string>& base = std::nullopt) {
    // One directory per checkpoint, holding both files, so several checkpoints of a session do not
    // overwrite each other's manifest or delta.
    stdfs::path dir = fx.data_dir / "checkpoints" / session / id;
    stdfs::create_directories(dir);
    // The content is base64, so texts with newlines need no JSON escaping. `file` is inserted as
    // it stands and must therefore contain no quote or backslash.
    std::ofstream(dir / "workspace.delta.json") << R"({"format_version":1,"operations":[{"op":"Add","path":")" << file
                                                << R"(","content":")" << base64_encode(text) << R"("}]})";
    // The manifest names the delta by its full path, so moving the manifest or the delta breaks
    // the chain from the row to the content.
    codec::Json manifest = {{"workspace_delta_artifact", {{"artifact_path", (dir / "workspace.delta.json").string()}}}};
    std::ofstream(dir / "manifest.json") << manifest.dump();
    // The row leads to the manifest, the manifest to the delta. The base defaults to main's
    // current tip; `base` replaces it for a checkpoint built on some other commit.
    std::map<std::string, db::SqlValue> columns = {
        {"kind", kind}, {"manifest_path", (dir / "manifest.json").string()}, {"base_oid", base.value_or(hex_of("main"))}};
    // Without a parent the column is left out of the map altogether, so the fixture decides what
    // the row holds there.
    if (parent) columns["parent_checkpoint_id"] = *parent;
    fx.add_checkpoint(id, session, std::move(columns));
    // Returned so that a test can take the manifest away and put it back between two runs.
    return dir / "manifest.json";
  }
  // Work in progress directly on main's tip, without a parent checkpoint. Its content is fixed
  // because the callers look at the outcome and the ref, not at the text.
  stdfs::path wip_checkpoint(const std::string& id, const std::string& file) {
    return legacy_checkpoint(kId, id, "wip", file, "wip\n");
  }
  // Stores a token for the test server's host. A conversion with `push` set and no such row ends
  // in "no Git provider token in DB matches the bare repo's origin host".
  void trust_origin() {
    auto host = server->url("x").substr(std::string("http://").size());
    host = host.substr(0, host.find('/'));
    fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                   "VALUES ('t1', ?1, 'github', 'tok', 't', 't')",
                   host);
  }
};

// Walks through the ways a conversion can end before it writes. Each case fixes the word and the
// exact note, and then compares the whole state with the one before the call, real runs included.
TEST_F(LocalSessionTest, EachKindOfLegacyRowEndsWithItsNote) {
  fx.add_project("p-null", std::nullopt);
  fx.add_project("p-local", std::string("/srv/repos/x.git"));
  fx.add_project("p-elsewhere", std::string("https://github.com/acme/gone.git"));
  const std::string sid = short_sid_from_uuid(kId);
  // Forty digits, so that shortening is visible: the note for an unpublished base shows the first
  // ten, 0123456789. The neighbouring case with "abc" shows that a shorter value is printed whole.
  const std::string oid40 = "0123456789abcdef0123456789abcdef01234567";
  using Cols = std::map<std::string, db::SqlValue>;
  struct Case {
    const char* name;
    // Overrides for the legacy row. An empty map leaves the fixture's own session, whose project
    // leads to acme/base, as the notes of those cases show.
    Cols columns;
    std::string shape;
    Args args;
    std::string word;
    std::string note;
  };
  // A dry run with push needs no token: its note says "create refs + push" and the database holds
  // no token row. The same flag without dry_run fails on the missing token.
  Args push_dry = dry();
  push_dry.push = true;
  Args push;
  push.push = true;
  // Blank values are treated differently by column. A base_branch of "  feat " is trimmed before
  // it is compared with the branch, and " " counts as no base. A branch_name of two spaces is
  // still a name in the dry run and is printed unchanged, so that note ends in three spaces.
  const Case cases[] = {
      {"no project", {{"project_id", nullptr}}, "pure", {}, "failed", "no project_id"},
      {"project row missing", {{"project_id", std::string("nowhere")}}, "pure", {}, "failed",
       "no clone_url on project"},
      {"clone url null", {{"project_id", std::string("p-null")}}, "pure", {}, "failed", "no clone_url on project"},
      {"clone url without owner", {{"project_id", std::string("p-local")}}, "pure", {}, "failed",
       "unparsable clone_url: /srv/repos/x.git"},
      {"branch is its own trimmed base",
       {{"branch_name", std::string("feat")}, {"base_branch", std::string("  feat ")}}, "pr-only", {}, "skipped",
       "session branch 'feat' is protected"},
      {"no bare repository", {{"project_id", std::string("p-elsewhere")}}, "pure", {}, "failed",
       "bare repo missing: " + ruzorivuv::repo_path::bare_repo_path(fx.home, "acme", "gone").string()},
      {"protected default branch", {{"branch_name", std::string("main")}}, "pr-only", {}, "skipped",
       "session branch 'main' is protected"},
      {"shape in other case", {}, "Pure", {}, "failed", "unexpected shape 'Pure' reached dispatch"},
      {"no state record", {}, "unknown", {}, "failed", "unexpected shape 'unknown' reached dispatch"},
      {"anchored without branch", {}, "pr-only", {}, "failed", "pr-only session has no branch_name"},
      {"chain dry run counts real checkpoints", {}, "mixed", dry(), "not-implemented",
       "(dry-run) mixed: would hydrate 2 checkpoint(s)"},
      {"published dry run", {{"branch_name", std::string("feat")}}, "pr-only", dry(), "migrated",
       "(dry-run) would create refs for " + sid + " on acme/base anchored at published branch feat"},
      {"blank branch reaches the anchored dry run", {{"branch_name", std::string("  ")}}, "pr-only", dry(),
       "migrated", "(dry-run) would create refs for " + sid + " on acme/base anchored at published branch   "},
      {"remembered base shown by 10 digits, with push",
       {{"branch_name", std::string("work")}, {"upstream_base_tip_oid", oid40}, {"base_branch", std::string("main")}},
       "branch-only", push_dry, "migrated",
       "(dry-run) would create refs + push for " + sid + " on acme/base anchored at unpublished base 0123456789"},
      {"short remembered base shown whole", {{"branch_name", std::string("work")}, {"upstream_base_tip_oid", std::string("abc")}},
       "branch-only", dry(), "migrated",
       "(dry-run) would create refs for " + sid + " on acme/base anchored at unpublished base abc"},
      {"base branch only", {{"branch_name", std::string("work")}, {"base_branch", std::string("main")}},
       "branch-only", dry(), "migrated",
       "(dry-run) would create refs for " + sid + " on acme/base anchored at unpublished base branch main"},
      {"blank base is the default", {{"branch_name", std::string("work")}, {"base_branch", std::string(" ")}},
       "branch-only", dry(), "migrated",
       "(dry-run) would create refs for " + sid + " on acme/base anchored at unpublished default base"},
      {"push without a token, chain", {}, "pure", push, "failed",
       "no Git provider token in DB matches the bare repo's origin host"},
      {"push without a token, anchored", {{"branch_name", std::string("feat")}}, "pr-only", push, "failed",
       "no Git provider token in DB matches the bare repo's origin host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from exactly one session. The checkpoints go first because they name the
    // session whose row is deleted next.
    fx.db->execute("DELETE FROM session_checkpoints");
    fx.db->execute("DELETE FROM sessions");
    fx.add_session(kId, c.columns);
    // Four checkpoints, of which the chain dry run counts two: c1 and the published c2. The kinds
    // "wip" and "auto_update" are left out, hence "would hydrate 2 checkpoint(s)".
    fx.add_checkpoint("c1", kId);
    fx.add_checkpoint("c2", kId, {{"parent_checkpoint_id", std::string("c1")}, {"kind", std::string("publish")}});
    fx.add_checkpoint("w1", kId, {{"kind", std::string("wip")}});
    fx.add_checkpoint("a1", kId, {{"kind", std::string("auto_update")}});
    // Taken after the rows were added, so it is the state the conversion finds and any difference
    // afterwards is the conversion's doing.
    const auto before = everything();
    SessionOutcome out = run(kId, c.shape, c.args);
    EXPECT_EQ(out.word, c.word);
    EXPECT_EQ(out.note, c.note);
    // Holds for the failed and skipped real runs as well: a refused session keeps its legacy rows
    // and gets no entry in the undo log, so it can be run again.
    EXPECT_EQ(everything(), before);
  }
}

// Finalisation, the step that splits the legacy row, depends on the outcome's word: "failed"
// leaves the row for a later run, "skipped" removes it although no commit was made.
TEST_F(LocalSessionTest, AChainConversionIsFinalisedOnlyWhenItMigratedOrSkippedARowThatIsThere) {
  const std::string missing = "0000000000000000000000000000000000000bad";
  struct Case {
    const char* name;
    std::string kind;
    std::string base_oid;
    std::string word;
    std::string note;
    // Rows left in `sessions`: 1 when the session stays to be tried again, 0 when the split has
    // moved it out.
    size_t legacy_rows_after;
  };
  // A base_oid of one space counts as no base and gives "skipped", whereas a well-formed id that
  // the repository lacks gives "failed". The first case has an empty base too, but the missing
  // real checkpoint decides its outcome.
  const Case cases[] = {
      {"only work in progress", "wip", "", "failed", "session has no real checkpoints (only WIPs)", 1},
      {"base not in the repository", "manual", missing, "failed",
       "base commit " + missing + " not reachable in bare repo", 1},
      {"no base commit: skipped, yet finalised", "manual", " ", "skipped",
       "checkpoint chain has no base commit; ignored | split: 1 checkpoint(s), 0 shadow-op(s), 0 base-merge-log "
       "row(s), 0 guest-agent row(s) snapshotted",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot left by an earlier case could answer for the session in place of its row, so the
    // log is emptied along with the tables.
    fx.db->execute("DELETE FROM migration_undo");
    fx.db->execute("DELETE FROM session_checkpoints");
    fx.db->execute("DELETE FROM sessions");
    fx.add_session(kId);
    fx.add_checkpoint("c1", kId, {{"kind", c.kind}, {"base_oid", c.base_oid}});
    SessionOutcome out = run(kId, "pure");
    EXPECT_EQ(out.word, c.word);
    EXPECT_EQ(out.note, c.note);
    EXPECT_EQ(fx.dump("sessions").size(), c.legacy_rows_after);
    // Nothing written: not even the session's directory for objects.
    EXPECT_FALSE(stdfs::exists(store_refs::session_objects_place(stdfs::canonical(bare), short_sid_from_uuid(kId))));
  }
}

// A session that nothing is known about is an exception and not an outcome with the word "failed",
// so a caller of migrate_session has to be ready for both.
TEST_F(LocalSessionTest, ASessionNeitherInSessionsNorTheUndoLogFails) {
  // Caught by hand rather than with EXPECT_THROW because the message is compared as a whole.
  try {
    run(kId, "pure");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "session " + kId + " not in sessions or migration undo log");
  }
}

// A session already split has no row any more, and its details are read back from the JSON
// snapshot in the undo log. The cases fix which JSON numbers count as a pull request number and
// what the source falls back to.
TEST_F(LocalSessionTest, DetailsFromTheUndoSnapshot) {
  const std::string sid = short_sid_from_uuid(kId);
  struct Case {
    const char* name;
    std::string row_data;
    std::optional<int64_t> pr_number;
    // The source takes the first that is present: pull request, issue, branch, and otherwise
    // "new".
    std::string source;
  };
  // A number counts when it is written as an integer and fits 64 signed bits. 1e3 is whole but
  // written with an exponent, and 9223372036854775808 is one above the largest value, so both are
  // absent. An empty issue_id is absent as well, which takes the last case to "new" instead of
  // "issue:".
  const Case cases[] = {
      {"integer", R"({"project_id":"p0","pr_number":42,"issue_id":"I-1"})", 42, "pr:42"},
      {"negative integer", R"({"project_id":"p0","pr_number":-3})", -3, "pr:-3"},
      {"fraction falls to the issue", R"({"project_id":"p0","pr_number":42.5,"issue_id":"I-1"})", std::nullopt,
       "issue:I-1"},
      {"exponent falls to the branch", R"({"project_id":"p0","pr_number":1e3,"branch_name":"feat"})", std::nullopt,
       "branch:feat"},
      {"past the signed range", R"({"project_id":"p0","pr_number":9223372036854775808})", std::nullopt, "new"},
      {"text is not a number", R"({"project_id":"p0","pr_number":"7","issue_id":""})", std::nullopt, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one snapshot at a time, so the lookup by short id cannot find the previous case's
    // data.
    fx.db->execute("DELETE FROM migration_undo");
    // The snapshot is keyed by the short id and the name of its source table, while the lookup
    // below is given the full id.
    fx.db->execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) "
                   "VALUES (?1, 'sessions', ?2, 't')",
                   sid, c.row_data);
    MigrationSessionDetails d = migration_session_details_from_undo(*fx.db, kId);
    EXPECT_EQ(d.pr_number, c.pr_number);
    EXPECT_EQ(d.project_id, "p0");
    // The source is checked through the prepared record, because the details keep the separate
    // fields and the choice between them is made there.
    EXPECT_EQ(prepare_migrated_session_meta(d, kId, sid, "tester", {}).source, c.source);
  }
  // An empty text counts as absent: the snapshot's session has no project.
  fx.db->execute("UPDATE migration_undo SET row_data = ?1", std::string(R"({"project_id":"","title":"t"})"));
  // This test adds no row to `sessions`, so run() has to take the details from the snapshot just
  // changed.
  SessionOutcome out = run(kId, "pure");
  EXPECT_EQ(out.word, "failed");
  EXPECT_EQ(out.note, "no project_id");
  fx.db->execute("UPDATE migration_undo SET row_data = 'not json'");
  // A snapshot that is not JSON raises an error, unlike the one without a project just before,
  // which is an ordinary "failed" outcome.
  EXPECT_ANY_THROW(run(kId, "pure"));
}

// Checks the record without a conversion. The details have a pull request, an issue and a branch
// at once, so the source "pr:7" also shows which of them wins.
TEST_F(LocalSessionTest, ThePreparedRecord) {
  MigrationSessionDetails d;
  d.title = "Fix it";
  d.agent_type = "claude-code";
  d.branch_name = "feat";
  d.base_branch = "main";
  d.pr_number = 7;
  d.pr_url = "https://example.com/pr/7";
  d.issue_id = "I-9";
  d.created_at = "2024-01-01T00:00:00+00:00";
  d.cli_session_id = "legacy-conversation";
  // The target id comes first, then the legacy one. Both differ, so the assertion on
  // cli_session_id can tell which was written.
  MigratedCliSession cli{"target-id", "legacy-conversation"};
  SessionMeta meta = prepare_migrated_session_meta(d, kId, "sid0000000000", "tester", cli);
  EXPECT_EQ(meta.session_id, kId);
  EXPECT_EQ(meta.short_sid, "sid0000000000");
  EXPECT_EQ(meta.source, "pr:7");
  EXPECT_EQ(meta.pr_number, 7u);
  EXPECT_EQ(meta.cli_session_id, "target-id");  // never the legacy id
  EXPECT_EQ(meta.migrated_by, "tester");
  // Fields the details do not have stay absent in the record and are not filled with a default.
  EXPECT_FALSE(meta.model);
  EXPECT_FALSE(meta.branch_strategy_name);
  ASSERT_TRUE(meta.migrated_at);
  // The time carries its offset as "+00:00", the same form as the legacy created_at above, rather
  // than a trailing Z.
  EXPECT_NE(meta.migrated_at->find("+00:00"), std::string::npos);
  // Without a converted conversation the record has no conversation id, even though the details
  // still hold the legacy one.
  EXPECT_FALSE(prepare_migrated_session_meta(d, kId, "s", "t", {}).cli_session_id);
}

// Covers the two ways to find a session already converted, by the local meta ref and by origin's.
// A dry run reports either and leaves tables and refs as they were, so its notes have no "split"
// part.
TEST_F(LocalSessionTest, DryRunsOfConvertedSessionsChangeNothing) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  // A real conversion first: the dry run below needs a meta ref that migrate_session wrote itself.
  SessionOutcome migrated = run(kId, "pr-only");
  ASSERT_EQ(migrated.word, "migrated") << migrated.note.value_or("");

  // Converted here: seen without asking origin.
  const std::string other = "7a7a7a7a-0000-4000-8000-000000000001";
  fx.add_session(other, {{"branch_name", std::string("feat")}});
  // Includes the second session's untouched row, so a dry run of the first that finalised
  // something else would be seen too.
  auto before = everything();
  EXPECT_EQ(run(kId, "pr-only", dry()).note, "already migrated (local meta ref exists)");
  EXPECT_EQ(everything(), before);

  // Converted on origin only (another device pushed it).
  const std::string other_sid = short_sid_from_uuid(other);
  // The ref's name alone marks the session as converted here. The commit behind it is just feat's
  // tip and holds no record, which a dry run does not find out because it does not load it.
  ASSERT_EQ(std::system(("git -C " + bare.string() + " push -q origin refs/heads/feat:refs/vornelith/sessions/" +
                         other_sid + "/meta 2>/dev/null")
                            .c_str()),
            0);
  // Taken again because the push changed origin's refs since the first snapshot.
  before = everything();
  SessionOutcome out = run(other, "pr-only", dry());
  EXPECT_EQ(out.word, "skipped");
  EXPECT_EQ(out.note, "already migrated on origin; would fetch/adopt refs");
  // The refs of the bare repository are part of this comparison, so it also shows that the
  // session's refs were not fetched.
  EXPECT_EQ(everything(), before);
}

// The full path of a published session: refs are written, the legacy row is split into the
// version-2 tables, and a repeated run still recognises the session although its row is gone.
TEST_F(LocalSessionTest, APublishedSessionIsConvertedAndSplit) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}, {"title", std::string("T")}});
  fx.add_checkpoint("c1", kId);
  const std::string sid = short_sid_from_uuid(kId);
  SessionOutcome out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "migrated");
  // The tip is feat's commit by its first ten digits. The note joins the conversion's own result
  // and the split's counts with " | ", and the one checkpoint counted is c1.
  EXPECT_EQ(out.note, "local refs created (3) | tip=" + hex_of("feat").substr(0, 10) +
                          " | split: 1 checkpoint(s), 0 shadow-op(s), 0 base-merge-log row(s), 0 guest-agent row(s) "
                          "snapshotted");
  EXPECT_TRUE(fx.dump("sessions").empty());
  // The version-2 tables are keyed by the short id, and the state row shares the session's id,
  // hence the join on t.id = v.id.
  auto v2 = fx.db->query_one(
      "SELECT v.cli_session_id, t.last_published_checkpoint_id FROM sessions_v2 v "
      "JOIN session_transactional_state_v2 t ON t.id = v.id WHERE v.id = ?1",
      sid);
  ASSERT_TRUE(v2);
  // The conversation id is derived from agent type and short id, so the test can compute it again
  // instead of reading it from somewhere.
  EXPECT_EQ(v2->get<std::optional<std::string>>("cli_session_id"), deterministic_cli_session_uuid("claude-code", sid));
  // The last published checkpoint is now a commit id, feat's tip, and no longer the id of a legacy
  // row.
  EXPECT_EQ(v2->get<std::optional<std::string>>("last_published_checkpoint_id"), hex_of("feat"));
  // Read from the repository and not from the database, so this checks the meta ref and the record
  // its commit holds.
  SessionMeta meta = SessionMeta::load(bare, sid);
  EXPECT_EQ(meta.source, "branch:feat");
  EXPECT_EQ(meta.migrated_by, "tester");

  // The next run finds it converted; the row is gone, so the details come from the undo log.
  out = run(kId, "pr-only");
  // "skipped" is still followed by a finalisation. It counts 0 checkpoints because the first run
  // moved the only one.
  EXPECT_EQ(out.word, "skipped");
  EXPECT_EQ(out.note,
            "already migrated (local meta ref exists) | split: 0 checkpoint(s), 0 shadow-op(s), 0 base-merge-log "
            "row(s), 0 guest-agent row(s) snapshotted");
}

// The refs are written before the database is changed, so a failing split leaves a converted
// session with its legacy rows. The next run finds the meta ref, writes no second conversion and
// does just the missing split.
TEST_F(LocalSessionTest, AFailedSplitKeepsTheRefsAndTheNextRunCompletesIt) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  fx.add_checkpoint("c1", kId);
  // The trigger makes the split's insert into sessions_v2 fail inside SQLite while the ref part of
  // the conversion is untouched. Its text has to turn up in the note.
  fx.db->execute(
      "CREATE TRIGGER refuse_split BEFORE INSERT ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  SessionOutcome out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "failed");
  ASSERT_TRUE(out.note);
  // rfind with position 0 can match only at the start, so this tests the prefix. The middle of the
  // note is SQLite's wording and is checked for the trigger's text alone.
  EXPECT_EQ(out.note->rfind("ruzorivuv refs written but legacy row split failed for " + kId + ": ", 0), 0u) << *out.note;
  EXPECT_NE(out.note->find("disk says no"), std::string::npos);
  EXPECT_TRUE(out.note->ends_with(". Re-run migrate to retry the split."));
  const std::string sid = short_sid_from_uuid(kId);
  // The record can be loaded although the outcome says "failed": the word covers the whole
  // conversion, not the refs alone.
  EXPECT_NO_THROW(SessionMeta::load(bare, sid));
  EXPECT_EQ(fx.dump("sessions").size(), 1u);  // the split is one transaction
  // The snapshot for the undo log was rolled back with the rest. Had it stayed, the log would
  // describe a split that did not happen.
  EXPECT_TRUE(fx.dump("migration_undo").empty());

  fx.db->execute("DROP TRIGGER refuse_split");
  out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "skipped");
  // The word is "skipped" because the refs were there, yet the note counts 1 checkpoint: the split
  // deferred by the failure was done now.
  EXPECT_EQ(out.note,
            "already migrated (local meta ref exists) | split: 1 checkpoint(s), 0 shadow-op(s), 0 base-merge-log "
            "row(s), 0 guest-agent row(s) snapshotted");
  EXPECT_TRUE(fx.dump("sessions").empty());
}

// The same recovery one step earlier. Carrying work in progress into refs comes after the
// conversion's refs and before the split, so its failure must also leave the legacy row, the
// source for the next attempt.
TEST_F(LocalSessionTest, AFailedFinalisationKeepsTheRefsAndTheNextRunCarriesTheWorkInProgress) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  const stdfs::path manifest = wip_checkpoint("w1", "notes.txt");
  const stdfs::path moved = manifest.string() + ".away";
  // The row goes on naming the old path, so reading the checkpoint fails while the file itself is
  // kept for the second run.
  stdfs::rename(manifest, moved);
  SessionOutcome out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "failed");
  ASSERT_TRUE(out.note);
  EXPECT_EQ(out.note->rfind("ruzorivuv refs written but legacy workspace finalization failed for " + kId + ": ", 0),
            0u)
      << *out.note;
  // The note names the file that could not be read, which tells the user what to restore before
  // running again.
  EXPECT_NE(out.note->find(manifest.string()), std::string::npos) << *out.note;
  EXPECT_TRUE(out.note->ends_with(". Re-run migrate to retry the finalization."));
  // The split was not reached. Had it removed the row, the work in progress could not be found
  // again through it.
  EXPECT_EQ(fx.dump("sessions").size(), 1u);

  // Putting the file back is the whole repair: the second run needs no other change to finish.
  stdfs::rename(moved, manifest);
  out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "skipped");
  // Three parts in order: refs found, one checkpoint finalised as a WIP ref, then the split with
  // its counts.
  EXPECT_EQ(out.note,
            "already migrated (local meta ref exists) | finalized 1 WIP ref(s) | split: 1 checkpoint(s), 0 "
            "shadow-op(s), 0 base-merge-log row(s), 0 guest-agent row(s) snapshotted");
  // Work in progress gets its own namespace below the session's short id. The prefix is enough
  // here because the rest of the name comes from the checkpoint's id.
  EXPECT_NE(refs(bare).find("refs/vornelith/wip/" + short_sid_from_uuid(kId) + "/"), std::string::npos) << refs(bare);
}

// The real run behind the dry run seen earlier: the same kind of ref on origin must now be fetched
// and loaded, and because its commit has no record the adoption fails.
TEST_F(LocalSessionTest, OriginsRecordThatDoesNotLoadFailsTheAdoption) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  const std::string sid = short_sid_from_uuid(kId);
  // A meta ref on origin whose commit holds no record.
  ASSERT_EQ(std::system(("git -C " + bare.string() + " push -q origin refs/heads/feat:refs/vornelith/sessions/" + sid +
                         "/meta 2>/dev/null")
                            .c_str()),
            0);
  // Only the legacy rows are compared, so this test says nothing about which refs remain locally
  // after the failed adoption.
  const auto rows = fx.dump("sessions");
  SessionOutcome out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "failed");
  EXPECT_EQ(out.note, "origin has migrated session refs, but the migrator could not fetch/load the meta ref");
  // The row is kept, so the session can be run again once origin has a proper record.
  EXPECT_EQ(fx.dump("sessions"), rows);
}

// Two stores share one origin: the second device converts and pushes, the first then fetches those
// refs instead of making its own and still splits its own legacy row.
TEST_F(LocalSessionTest, ASessionConvertedOnAnotherDeviceIsAdopted) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  const std::string sid = short_sid_from_uuid(kId);
  // The other device: the same project in its own store, converted and pushed.
  {
    // The second device lives in this block alone, with its own home, database and environment,
    // and is gone before the first device runs.
    LegacyFixture device;
    vornelith::testing::ScopedEnv other_env;
    other_env.set("VORNELITH_HOME", device.home.string());
    other_env.set("VORNELITH_DATA_DIR", device.data_dir.string());
    // Computed with the same function the conversion is expected to agree with, so the clone lies
    // where acme/base is looked up below the device's home.
    const stdfs::path device_bare = ruzorivuv::repo_path::bare_repo_path(device.home, "acme", "base");
    stdfs::create_directories(device_bare.parent_path());
    // A clone takes its source path as origin, so the URL is set to the test server. Otherwise the
    // push would go to the first device's repository and nothing would be left to adopt.
    ASSERT_EQ(std::system(("git clone -q --bare " + bare.string() + " " + device_bare.string() + " && git -C " +
                           device_bare.string() + " remote set-url origin " + server->url("origin.git"))
                              .c_str()),
              0);
    ensure_migration_sql_schema(*device.db);
    device.add_session(kId, {{"branch_name", std::string("feat")}});
    // As in trust_origin, but for the device's own database: the token belongs to the store that
    // pushes.
    auto host = server->url("x").substr(std::string("http://").size());
    device.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                       "VALUES ('t1', ?1, 'github', 'tok', 't', 't')",
                       host.substr(0, host.find('/')));
    Args push;
    push.push = true;
    // A separate empty context, so nothing the second device might put in it reaches the first
    // one's run.
    std::optional<HydrationContext> none;
    // Called directly because run() is tied to the first store. The name "elsewhere" is what
    // identifies the record after adoption.
    SessionOutcome there = migrate_session(kId, "pr-only", device.home, "elsewhere", *device.db, push, none);
    ASSERT_EQ(there.word, "migrated") << there.note.value_or("");
  }
  // Guards the premise: without pushed refs the run below would make a conversion of its own and
  // not an adoption.
  ASSERT_FALSE(refs(origin).empty());
  SessionOutcome out = run(kId, "pr-only");
  EXPECT_EQ(out.word, "skipped");
  // Three refs were taken over. The split counts 0 checkpoints because no checkpoint row was added
  // for this session, yet the session's row is moved all the same.
  EXPECT_EQ(out.note,
            "already migrated on origin; fetched/adopted 3 ref(s) | split: 0 checkpoint(s), 0 shadow-op(s), 0 "
            "base-merge-log row(s), 0 guest-agent row(s) snapshotted");
  // "elsewhere" and not "tester" proves the record is the other device's and was not written again
  // here.
  EXPECT_EQ(SessionMeta::load(bare, sid).migrated_by, "elsewhere");
  EXPECT_TRUE(fx.dump("sessions").empty());
  // What the fetched refs reach is the session's own, not the store's shared history.
  testing::expect_content_is_the_sessions(bare, sid);
}

// What each conversion writes of a session (its commits, trees, blobs and record) lies in the
// session's own directory, never among the store's own objects, which hold the shared history: a
// checkpoint chain with work in progress on it, a published session with work in progress, and a
// chain built on a commit only another session's directory holds (copied into the session's
// own). The store stays whole, and the session reads back through its own objects as the program
// reads it.
TEST_F(LocalSessionTest, WhatAConversionWritesIsTheSessionsOwn) {
  struct Case {
    const char* name;
    std::string id;
    std::string shape;
    std::map<std::string, db::SqlValue> columns;
    // Revisions have the form "ref:path", which libgit2 resolves to the blob at that path in the
    // ref's tree.
    std::vector<std::pair<std::string, std::string>> reads;  // revision -> content through the session
  };
  const std::string chain = "1c1c1c1c-0000-4000-8000-00000000000c";
  const std::string published = "2b2b2b2b-0000-4000-8000-00000000000b";
  const std::string chain_sid = short_sid_from_uuid(chain), published_sid = short_sid_from_uuid(published);
  // A chain of three: chain-1 on main, chain-2 published on top of it, and work in progress on
  // chain-2. Each adds a file of its own, so a file read through a ref shows which step it came
  // from.
  legacy_checkpoint(chain, "chain-1", "manual", "first.txt", "FIRST\n");
  legacy_checkpoint(chain, "chain-2", "publish", "second.txt", "SECOND\n", std::string("chain-1"));
  legacy_checkpoint(chain, "chain-wip", "wip", "wip.txt", "CHAIN-WIP\n", std::string("chain-2"));
  // Without a parent this work in progress starts at main's tip, although its session is anchored
  // at feat.
  legacy_checkpoint(published, "published-wip", "wip", "wip.txt", "PUBLISHED-WIP\n");
  // A commit of another session's line, on main, in that session's directory alone.
  const std::string borrowed = "3a3a3a3a-0000-4000-8000-00000000000a";
  const std::string borrowed_sid = short_sid_from_uuid(borrowed);
  std::string elsewhere;
  {
    environment::RepoPtr other;
    // Opened for another session, so the commit made through this handle is stored in that
    // session's directory and is not among the objects the borrowed session starts with.
    ASSERT_EQ(ruzorivuv::store_git::open_for_session(bare, "othersession1", other), 0);
    git_oid main_tip{};
    ASSERT_EQ(git_oid_fromstr(&main_tip, hex_of("main").c_str()), 0);
    const git_oid made = testing::commit_file(other.get(), "refs/vornelith/sessions/othersession1/lines/l1",
                                              "other.txt", "OTHER-LINE\n", main_tip);
    // Kept as text because the legacy row stores its base as a hexadecimal string. The handle is
    // closed at the end of the block, before any conversion opens the store.
    elsewhere = environment::oid_to_hex(made);
  }
  // The base is the other session's commit, so its history has to be copied for the result to be
  // readable through the borrowed session alone.
  legacy_checkpoint(borrowed, "borrowed-1", "manual", "mine.txt", "MINE\n", std::nullopt, elsewhere);
  // In the last case mine.txt and other.txt are both read from one line: the first comes from the
  // session's delta, the second from the borrowed base. In the first case
  // last_published_checkpoint_id selects chain-2 for the published ref.
  const std::vector<Case> cases = {
      {"a chain with work in progress", chain, "pure", {{"last_published_checkpoint_id", std::string("chain-2")}},
       {{ruzorivuv::worktree::line_ref_name(chain_sid, short_sid_from_uuid("chain-2")) + ":first.txt", "FIRST\n"},
        {ruzorivuv::worktree::published_ref_name(chain_sid) + ":second.txt", "SECOND\n"},
        {ruzorivuv::worktree::wip_ref_name(chain_sid, short_sid_from_uuid("chain-wip")) + ":wip.txt", "CHAIN-WIP\n"}}},
      {"a published session with work in progress", published, "pr-only", {{"branch_name", std::string("feat")}},
       {{ruzorivuv::worktree::wip_ref_name(published_sid, short_sid_from_uuid("published-wip")) + ":wip.txt",
         "PUBLISHED-WIP\n"},
        {ruzorivuv::worktree::published_ref_name(published_sid) + ":f.txt", "feat"}}},
      {"a chain on another session's commit", borrowed, "pure", {},
       {{ruzorivuv::worktree::line_ref_name(borrowed_sid, short_sid_from_uuid("borrowed-1")) + ":mine.txt", "MINE\n"},
        {ruzorivuv::worktree::line_ref_name(borrowed_sid, short_sid_from_uuid("borrowed-1")) + ":other.txt",
         "OTHER-LINE\n"}}},
  };
  // The sessions are converted one after the other in the same store, so the later ones run with
  // the earlier ones' directories and refs in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.add_session(c.id, c.columns);
    SessionOutcome out = run(c.id, c.shape);
    ASSERT_EQ(out.word, "migrated") << out.note.value_or("");
    const std::string sid = short_sid_from_uuid(c.id);
    // Checked per session straight after its conversion, so a stray object is reported under the
    // case that left it.
    testing::expect_content_is_the_sessions(bare, sid);
    EXPECT_EQ(SessionMeta::load(bare, sid).migrated_by, "tester");
    // A new handle for this session, opened after the conversion: the reads below see what the
    // session's own view of the store offers.
    environment::RepoPtr repo;
    ASSERT_EQ(ruzorivuv::store_git::open_for_session(bare, sid, repo), 0);
    for (const auto& [revision, content] : c.reads) {
      git_object* raw = nullptr;
      ASSERT_EQ(git_revparse_single(&raw, repo.get(), revision.c_str()), 0) << revision;
      // Wrapped only after the lookup succeeded, and before the next assertion, so a wrong object
      // type does not leak the object.
      environment::ObjectPtr blob(raw);
      // Has to come before the cast: git_object is libgit2's common type, and treating a tree or
      // commit as a blob would be undefined.
      ASSERT_EQ(git_object_type(raw), GIT_OBJECT_BLOB) << revision;
      auto* b = reinterpret_cast<git_blob*>(raw);
      // Built from pointer and size, because a blob's content may hold zero bytes and its length
      // is the blob's own.
      EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b)), content)
          << revision;
    }
  }
}

// Converting and pushing may happen in separate runs: a session converted without push is pushed
// later from the refs it already has.
TEST_F(LocalSessionTest, WithPushAConvertedSessionPushesItsRefs) {
  fx.add_session(kId, {{"branch_name", std::string("feat")}});
  SessionOutcome first = run(kId, "pr-only");
  ASSERT_EQ(first.word, "migrated") << first.note.value_or("");
  // Shows that the first run kept to the local store, so whatever origin holds at the end comes
  // from the second run.
  EXPECT_TRUE(refs(origin).empty());
  // The token is needed from here on; the first run had no push and went through without it.
  trust_origin();
  Args push;
  push.push = true;
  SessionOutcome out = run(kId, "pr-only", push);
  // "migrated" although nothing was converted again: with push set, existing refs that were sent
  // count as work done, where a run without push would say "skipped".
  EXPECT_EQ(out.word, "migrated");
  // The row is gone: a "migrated" conversion is finalised still, the split finding nothing to move.
  EXPECT_EQ(out.note,
            "already had local refs; pushed 3 existing ref(s) to origin | split: 0 checkpoint(s), 0 shadow-op(s), 0 "
            "base-merge-log row(s), 0 guest-agent row(s) snapshotted");
  // The same name and commit id must appear together in origin's list, in the "name id" form
  // refs() prints, so a ref pointing at another commit would not match.
  const std::string meta = "refs/vornelith/sessions/" + short_sid_from_uuid(kId) + "/meta";
  EXPECT_NE(refs(origin).find(meta + " " + hex_of(meta)), std::string::npos) << refs(origin);
}

}  // namespace
}  // namespace vornelith::migrate
