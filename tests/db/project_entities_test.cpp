// Projects, project groups, project commands and copy patterns: their rows, JSON forms, input
// records and operations on a real migrated database.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "db/project_entities.hpp"
#include "row_test_support.hpp"

namespace vornelith::db {
namespace {

using codec::Json;
using testing::decode_failure;
using testing::error_json_of;
using testing::keys_of;

// The fixture for most tests here. make() leaves every optional reference unset, so no other row
// has to exist first, and it derives the path from the name.
struct ProjectsTest : testing::MigratedDb {
  Project make(const std::string& name) { return create_project(db, {.name = name, .path = "/src/" + name}); }
  CopyPatternFile must_get_file(const std::string& project_id, const std::string& pattern) {
    auto f = get_copy_pattern_file(db, project_id, pattern);
    EXPECT_TRUE(f.has_value()) << pattern;
    // A missing file has already failed the test, and the empty record lets the caller's
    // comparisons run on without reading an empty optional.
    return f.value_or(CopyPatternFile{});
  }
};

Blob bytes(std::string_view s) { return Blob(s.begin(), s.end()); }

// ----- projects ---------------------------------------------------------------------------------

TEST_F(ProjectsTest, CreateStoresTheDefaultsAndTheJsonFormHasEveryKeyInOrder) {
  Project p = make("app");
  EXPECT_TRUE(is_uuid(p.id)) << p.id;
  EXPECT_EQ(p.source, "local");
  EXPECT_FALSE(p.web_app);
  // Null together with a false preference flag means that no choice was made; a stored false with
  // the flag set is a deliberate choice, as the update test shows.
  EXPECT_EQ(p.squash_on_merge_push, std::nullopt);
  EXPECT_FALSE(p.squash_on_merge_push_preference_set);
  EXPECT_EQ(p.logs_view_mode, "separate");
  EXPECT_FALSE(p.close_session_on_merge);
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_TRUE(p.created_at.ends_with("+00:00")) << p.created_at;
  // Reading the row back shows that the returned record equals what was stored, defaults and
  // timestamps included.
  EXPECT_EQ(get_project(db, p.id), p);

  Json j = codec::encode(p);
  // The exact list fixes both the order and the presence of keys: optional fields without a value
  // are still written, as null, rather than left out.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                            "id", "name", "path", "default_agent_config_id", "web_app", "startup_command",
                            "logs_view_mode", "source", "clone_url", "forge_token_id", "issue_tracker_token_id",
                            "group_id", "close_session_on_merge", "promote_on_merge", "squash_on_merge_push",
                            "squash_on_merge_push_preference_set", "merge_pr_issue_status", "delete_branch_on_merge",
                            "convex_project_id", "org_id", "created_at", "updated_at"}));
  EXPECT_TRUE(j["squash_on_merge_push"].is_null());
  EXPECT_EQ(j["web_app"], false);

  // Its one default copy pattern came in the same transaction.
  auto patterns = list_project_copy_patterns(db, p.id);
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].pattern, ".env");
  EXPECT_FALSE(patterns[0].is_directory);

  // Input keys as the interface sends them: a given source is kept, a null web_app is false.
  Project q = create_project(
      db, codec::from_json_text<CreateProject>(
              R"({"name":"b","path":"/b","source":"cloned","web_app":null,"clone_url":"https://x/b.git","x":1})"));
  // The unknown key "x" in the input is ignored and does not fail the decoding.
  EXPECT_EQ(q.source, "cloned");
  EXPECT_FALSE(q.web_app);
  EXPECT_EQ(q.clone_url, "https://x/b.git");
}

TEST_F(ProjectsTest, CreateThatTheDatabaseRefusesStoresNeitherProjectNorPattern) {
  std::string err = error_json_of([&] {
    create_project(db, {.name = "a", .path = "/a", .default_agent_config_id = "no-such-config"});
  });
  EXPECT_EQ(err, R"({"kind":"fault","code":"database","message":"Database error: FOREIGN KEY constraint failed"})");
  // The database starts without projects, so zero rows in both tables shows that the failed insert
  // left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_copy_patterns"), 0);
}

TEST_F(ProjectsTest, UnknownIdsGiveTheNotFoundErrorAndWriteNothing) {
  make("kept");
  // The whole list is kept as text, so a change to any encoded field of the existing project, even
  // just its updated_at, would show up in the last comparison.
  const std::string before = codec::dump(codec::encode(list_projects(db)));
  const std::string expected = R"({"kind":"fault","code":"not_found","message":"Not found: Project not found: nope"})";
  EXPECT_EQ(error_json_of([&] { get_project(db, "nope"); }), expected);
  EXPECT_EQ(error_json_of([&] { update_project(db, "nope", {.name = "x"}); }), expected);
  EXPECT_EQ(error_json_of([&] { delete_project(db, "nope"); }), expected);
  EXPECT_EQ(codec::dump(codec::encode(list_projects(db))), before);
}

TEST_F(ProjectsTest, UpdateMergesOnlyTheGivenKeys) {
  Project p = make("app");
  // The old timestamp cannot equal the one the first update writes, however fast the test runs.
  // The status 'Done' gives the null case below a value that it must leave alone.
  db.execute("UPDATE projects SET updated_at = '2000-01-01T00:00:00+00:00', merge_pr_issue_status = 'Done'");
  // The direct SQL bypassed the record in memory, so p is read again before it serves as the
  // baseline.
  p = get_project(db, p.id);

  struct Case {
    const char* name;
    const char* input;
    std::function<void(Project&)> expect;  // what changes besides updated_at
  };
  // The cases build on each other, so their order matters: each starts from the row the previous
  // one left. The third, for example, expects the false and the flag that the second one stored.
  const Case cases[] = {
      {"empty object: only updated_at", "{}", [](Project&) {}},
      {"squash false also records the preference", R"({"squash_on_merge_push":false})",
       [](Project& e) {
         // A given false is not the same as an absent key: it must be stored, and it also sets the
         // flag.
         e.squash_on_merge_push = false;
         e.squash_on_merge_push_preference_set = true;
       }},
      {"a later update without the key keeps both", R"({"promote_on_merge":true})",
       [](Project& e) { e.promote_on_merge = true; }},
      {"null leaves the stored status", R"({"merge_pr_issue_status":null})", [](Project&) {}},
      {"keys that cannot be changed are ignored", R"({"source":"cloned","created_at":"x","group_id":"g"})",
       [](Project&) {}},
      {"several keys", R"({"name":"New","path":"/new","web_app":true,"logs_view_mode":"combined","org_id":"o",
                          "delete_branch_on_merge":false,"close_session_on_merge":true})",
       [](Project& e) {
         e.name = "New";
         e.path = "/new";
         e.web_app = true;
         e.logs_view_mode = "combined";
         e.org_id = "o";
         e.delete_branch_on_merge = false;
         e.close_session_on_merge = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectation is the previous row plus the listed changes, so a field that changes without
    // being listed fails the comparison too.
    Project expected = p;
    c.expect(expected);
    Project got = update_project(db, p.id, codec::from_json_text<UpdateProject>(c.input));
    EXPECT_NE(got.updated_at, p.updated_at);
    // The new timestamp cannot be predicted. Once it is known to differ from the old one, it is
    // copied over so that the remaining fields can be compared as a whole.
    expected.updated_at = got.updated_at;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(get_project(db, p.id), got);
    p = got;
  }
}

TEST_F(ProjectsTest, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
  Project p = make("app");
  // Both updates wait for the write lock before either runs. If an update read the row before it
  // had the lock, the second one would write back the old value of the other's key.
  testing::run_writers_queued_together(db, {[&] { update_project(db, p.id, {.name = "renamed"}); },
                                            [&] { update_project(db, p.id, {.merge_pr_issue_status = "Done"}); }});
  Project got = get_project(db, p.id);
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.merge_pr_issue_status, "Done");
}

TEST_F(ProjectsTest, ListIsOrderedByteWise) {
  EXPECT_TRUE(list_projects(db).empty());
  for (const char* n : {"alpha", "Zeta", "beta", "Alpha"}) make(n);
  std::vector<std::string> names;
  for (const auto& p : list_projects(db)) names.push_back(p.name);
  // Capitals come before small letters in byte order: 'A' is 0x41, 'Z' is 0x5A and 'a' is 0x61. So
  // "Zeta" precedes "alpha", which an order that ignores case would reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta"}));
}

// This test does not use the migrated fixture, because it needs a projects table with a shape of
// its own.
TEST(ProjectRowTest, OlderTablesNullsAndWrongStorageClasses) {
  vornelith::testing::TempDir tmp;
  auto db = Database::open(tmp / "old.db");
  // A table from before the later columns: they read as absent or false.
  db.execute(
      "CREATE TABLE projects (id TEXT, name TEXT, path TEXT, default_agent_config_id TEXT, web_app INTEGER, "
      "created_at TEXT, updated_at TEXT)");
  db.execute("INSERT INTO projects VALUES ('p', NULL, '/p', NULL, NULL, 't0', 't1')");
  Project p = get_project(db, "p");
  EXPECT_EQ(p.name, "");  // NULL in a plain text column
  EXPECT_FALSE(p.web_app);
  // A missing column reads according to its field: an optional text becomes absent, a boolean such
  // as promote_on_merge becomes false.
  EXPECT_EQ(p.logs_view_mode, std::nullopt);
  EXPECT_FALSE(p.promote_on_merge);
  EXPECT_EQ(p.updated_at, "t1");

  db.execute("UPDATE projects SET web_app = 5");
  // Any nonzero integer counts as true, not only 1.
  EXPECT_TRUE(get_project(db, "p").web_app);

  // Text where a boolean belongs fails the read, and a list fails as a whole.
  db.execute("INSERT INTO projects VALUES ('q', 'q', '/q', NULL, 'yes', 't', 't')");
  // SQLite keeps 'yes' as text even in an INTEGER column, because it does not look like a number.
  // The row 'p' is still readable, yet the list throws instead of returning it alone.
  std::string err = error_json_of([&] { list_projects(db); });
  EXPECT_NE(err.find(R"("code":"database")"), std::string::npos) << err;
  EXPECT_NE(err.find("web_app"), std::string::npos) << err;

  // A required column missing from the result fails too.
  db.execute("ALTER TABLE projects DROP COLUMN updated_at");
  // Unlike the later columns, updated_at has no fallback, so the error must name it.
  EXPECT_NE(error_json_of([&] { get_project(db, "p"); }).find("updated_at"), std::string::npos);
}

// ----- delete_project ---------------------------------------------------------------------------

struct DeleteProjectTest : ProjectsTest {
  // Every kind of row that belongs to a project, as other areas write them.
  void fill(const Project& p, const std::string& tag) {
    // Parents are inserted before the rows that refer to them, as foreign keys are enforced. Both
    // projects share the agent config 'ac', so the second call must skip the existing row.
    db.execute("INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
               "VALUES ('ac', 'Claude', 'claude-code', 'claude', 't', 't')");
    // The tag keeps ids apart between projects: tag "p" gives "env-p", which serves as the domain
    // prefix as well.
    db.execute("INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, updated_at) "
               "VALUES (?1, ?2, 'env', ?1, NULL, 't', 't')",
               "env-" + tag, p.id);
    db.execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, created_at, "
               "updated_at) VALUES (?1, ?2, 'ac', ?3, 'claude-code', 't', 't')",
               "s-" + tag, p.id, "env-" + tag);
    // This row has no project column; it belongs to the session by having the same id.
    db.execute("INSERT INTO session_transactional_state_v2 (id, updated_at) VALUES (?1, 't')", "s-" + tag);
    // A guest agent is tied to the project only through its parent session, so deleting by project
    // id alone would miss it.
    db.execute("INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at) "
               "VALUES (?1, ?2, 'ac', 'codex', 'k', 't')",
               "g-" + tag, "s-" + tag);
    // A session of the older model in the project's environment.
    db.execute("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, created_at, updated_at) "
               "VALUES (?1, 'ac', ?2, ?3, 't', 't')",
               "old-" + tag, "env-" + tag, p.id);
    db.execute("INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at) "
               "VALUES (?1, ?2, 'dev', 'npm run dev', 't', 't')",
               "cmd-" + tag, p.id);
    upsert_copy_pattern_file(db, p.id, ".env", bytes("A=1"));
    db.execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, "
               "installed_at, updated_at, project_id) VALUES (?1, 'srv', 'Srv', '1', 'stdio', '{}', 't', 't', ?2)",
               "mcp-" + tag, p.id);
  }

  // How many rows of each table carry the project's id (directly or through its sessions).
  std::vector<int64_t> rows_of(const std::string& id) {
    // There is one entry per table, always in this order, so two results can be compared as
    // vectors. The copy pattern counted here is not inserted by fill(); it comes from
    // create_project.
    return {
        count("SELECT COUNT(*) FROM projects WHERE id = ?1", id),
        count("SELECT COUNT(*) FROM sessions_v2 WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM session_transactional_state_v2 WHERE id IN "
              "(SELECT id FROM sessions_v2 WHERE project_id = ?1)",
              id),
        count("SELECT COUNT(*) FROM guest_agents WHERE parent_session_id IN "
              "(SELECT id FROM sessions_v2 WHERE project_id = ?1)",
              id),
        count("SELECT COUNT(*) FROM sessions WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM environments WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM project_commands WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM project_copy_patterns WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM copy_pattern_files WHERE project_id = ?1", id),
        count("SELECT COUNT(*) FROM mcp_servers WHERE project_id = ?1", id),
    };
  }
};

TEST_F(DeleteProjectTest, RemovesEverythingOfTheProjectAndNothingElse) {
  Project p = make("p");
  Project q = make("q");
  fill(p, "p");
  fill(q, "q");
  db.execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, "
             "updated_at) VALUES ('global', 'srv', 'Srv', '1', 'stdio', '{}', 't', 't')");
  // Ten tables with one row each. This is asserted before the delete, because a table that was
  // empty from the start would make the later zero meaningless.
  const std::vector<int64_t> full(10, 1);
  ASSERT_EQ(rows_of(p.id), full);

  delete_project(db, p.id);
  // The guest agent is gone too, though its session's id no longer finds it.
  EXPECT_EQ(rows_of(p.id), std::vector<int64_t>(10, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM guest_agents WHERE id = 'g-p'"), 0);
  // The state row is looked up by its own id as well, since the count in rows_of() goes through
  // sessions_v2 and would read 0 even for an orphan.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_transactional_state_v2 WHERE id = 's-p'"), 0);
  // The other project uses the same agent config and has rows in the same tables, so a delete that
  // reaches too far would show here.
  EXPECT_EQ(rows_of(q.id), full);
  // This server was inserted without a project id, so it belongs to no project and must survive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers WHERE id = 'global'"), 1);
  EXPECT_EQ(error_json_of([&] { get_project(db, p.id); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Project not found: )" + p.id + R"("})");
}

TEST_F(DeleteProjectTest, ABlockingReferenceRollsEverythingBack) {
  Project p = make("p");
  Project q = make("q");
  fill(p, "p");
  fill(q, "q");
  // An older session of q's environment still names p: the project row cannot go.
  db.execute("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, created_at, updated_at) "
             "VALUES ('blocker', 'ac', 'env-q', ?1, 't', 't')",
             p.id);
  // The counts are not all 1 here: sessions holds both 'old-p' and 'blocker' for this project, so
  // that entry is 2.
  const auto before = rows_of(p.id);
  // The blocker sits in q's environment, so removing p's own environments and their sessions does
  // not reach it. Its reference still holds the project row when that is to be deleted.
  std::string err = error_json_of([&] { delete_project(db, p.id); });
  EXPECT_EQ(err, R"({"kind":"fault","code":"database","message":"Database error: FOREIGN KEY constraint failed"})");
  EXPECT_EQ(rows_of(p.id), before);
  // Checked by id, so that a lost guest agent is noticed independently of its session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM guest_agents WHERE id = 'g-p'"), 1);
}

TEST_F(DeleteProjectTest, AnUnknownIdDeletesNothingEvenWhereRowsCarryIt) {
  // Rows left behind by an older version without enforced references.
  db.write([](Connection& c) {
    c.execute_script("PRAGMA foreign_keys = OFF");
    c.execute("INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at) "
              "VALUES ('c', 'ghost', 'dev', 'x', 't', 't')");
    // Enforcement is switched back on before the connection is given up, because later calls may
    // use it again.
    c.execute_script("PRAGMA foreign_keys = ON");
  });
  EXPECT_EQ(error_json_of([&] { delete_project(db, "ghost"); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Project not found: ghost"})");
  // The missing project must stop the delete as a whole; rows that merely carry the id stay where
  // they are.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_commands WHERE project_id = 'ghost'"), 1);
}

// ----- project groups ---------------------------------------------------------------------------

TEST_F(ProjectsTest, GroupsKeepTheirOrder) {
  EXPECT_TRUE(list_project_groups(db).empty());
  ProjectGroup a = create_project_group(db, "A");
  ProjectGroup b = create_project_group(db, "B");
  // The first group gets place 0, and a later one goes one past the highest place in use.
  EXPECT_EQ(a.sort_order, 0);
  EXPECT_EQ(b.sort_order, 1);
  EXPECT_TRUE(is_uuid(a.id));
  EXPECT_EQ(keys_of(codec::encode(a)), (std::vector<std::string>{"id", "name", "sort_order", "created_at"}));
  EXPECT_TRUE(codec::encode(a)["sort_order"].is_number());

  // Moved to the end by hand: the next group comes after it.
  ProjectGroup moved = update_project_group(db, a.id, std::nullopt, 10);
  // An argument of nullopt means "leave as it is", so moving the group keeps its name.
  EXPECT_EQ(moved.name, "A");
  EXPECT_EQ(moved.created_at, a.created_at);
  // The place follows from the maximum, 10 + 1 = 11, not from the number of groups, which would
  // give 2.
  EXPECT_EQ(create_project_group(db, "C").sort_order, 11);
  // A name alone keeps the place; equal places sort by name.
  EXPECT_EQ(update_project_group(db, b.id, "Z", std::nullopt).sort_order, 1);
  // D is created at place 12 and then moved to 1, to share that place with Z.
  ProjectGroup d = create_project_group(db, "D");
  update_project_group(db, d.id, std::nullopt, 1);
  std::vector<std::string> names;
  for (const auto& g : list_project_groups(db)) names.push_back(g.name);
  // The places are D 1, Z 1, A 10 and C 11; the tie at 1 is settled by name.
  EXPECT_EQ(names, (std::vector<std::string>{"D", "Z", "A", "C"}));

  EXPECT_EQ(error_json_of([&] { update_project_group(db, "nope", "x", std::nullopt); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Project group not found: nope"})");
}

TEST_F(ProjectsTest, ConcurrentNewGroupsGetDistinctPlaces) {
  testing::run_writers_queued_together(db,
                                       std::vector<std::function<void()>>(6, [&] { create_project_group(db, "g"); }));
  // Six distinct places with a maximum of 5 are exactly 0 to 5, without gaps. If the highest place
  // were read before the lock was held, queued creators could pick the same one. The shared name
  // "g" shows that group names may repeat.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT sort_order) FROM project_groups"), 6);
  EXPECT_EQ(count("SELECT MAX(sort_order) FROM project_groups"), 5);
}

TEST_F(ProjectsTest, DeletingAGroupLeavesItsProjectsWithoutOne) {
  ProjectGroup g = create_project_group(db, "G");
  Project p = make("p");
  Project q = make("q");
  Project other = make("other");
  set_project_group(db, p.id, g.id);
  set_project_group(db, q.id, g.id);
  // The marker makes any later write of the timestamp visible, whatever the clock says.
  db.execute("UPDATE projects SET updated_at = 'old'");

  delete_project_group(db, g.id);
  for (const auto& id : {p.id, q.id}) {
    Project got = get_project(db, id);
    EXPECT_EQ(got.group_id, std::nullopt);
    // Losing its group counts as a change to the project, so the timestamp moves; the project
    // outside the group keeps its marker.
    EXPECT_NE(got.updated_at, "old");
  }
  EXPECT_EQ(get_project(db, other.id).updated_at, "old");
  EXPECT_TRUE(list_project_groups(db).empty());
  EXPECT_EQ(error_json_of([&] { delete_project_group(db, g.id); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Project group not found: )" + g.id + R"("})");
}

TEST_F(ProjectsTest, SetProjectGroup) {
  ProjectGroup g = create_project_group(db, "G");
  Project p = make("p");
  set_project_group(db, p.id, g.id);
  EXPECT_EQ(get_project(db, p.id).group_id, g.id);
  set_project_group(db, p.id, std::nullopt);
  EXPECT_EQ(get_project(db, p.id).group_id, std::nullopt);
  set_project_group(db, "no-such-project", g.id);  // changes nothing, no error
  // An unknown group is an error where an unknown project is not, and it carries the "database"
  // code rather than "not_found".
  std::string err = error_json_of([&] { set_project_group(db, p.id, std::string("no-such-group")); });
  EXPECT_NE(err.find(R"("code":"database")"), std::string::npos) << err;
  EXPECT_EQ(get_project(db, p.id).group_id, std::nullopt);
}

// ----- stored copy-pattern files ----------------------------------------------------------------

TEST_F(ProjectsTest, StoringAFileTwiceKeepsOneRowWithItsFirstIdAndTime) {
  Project p = make("p");
  Project q = make("q");
  EXPECT_EQ(get_copy_pattern_file(db, p.id, ".env"), std::nullopt);
  EXPECT_TRUE(list_copy_pattern_files(db, p.id).empty());

  upsert_copy_pattern_file(db, p.id, ".env", bytes("A=1"));
  CopyPatternFile first = must_get_file(p.id, ".env");
  // The marker shows that the second store renews updated_at while the id and created_at stay.
  db.execute("UPDATE copy_pattern_files SET updated_at = 'old'");
  upsert_copy_pattern_file(db, p.id, ".env", bytes("B=\xc3\xa9"));  // "é": two bytes
  CopyPatternFile second = must_get_file(p.id, ".env");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.content, bytes("B=\xc3\xa9"));
  // The size counts bytes, not characters: 'B', '=' and the two bytes of "é" make 4.
  EXPECT_EQ(second.size, 4);
  EXPECT_NE(second.updated_at, "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM copy_pattern_files"), 1);

  // Another project's file of the same pattern is its own row; an empty file has size 0.
  upsert_copy_pattern_file(db, q.id, ".env", {});
  EXPECT_EQ(must_get_file(q.id, ".env").size, 0);
  EXPECT_EQ(must_get_file(p.id, ".env").content, bytes("B=\xc3\xa9"));

  upsert_copy_pattern_file(db, p.id, "config/local.json", bytes("{}"));
  auto metas = list_copy_pattern_files(db, p.id);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].pattern, ".env");
  EXPECT_EQ(metas[1].pattern, "config/local.json");
  // The listed form leaves the content out and gives only its size; the content comes from the
  // call below.
  EXPECT_EQ(keys_of(codec::encode(metas[0])),
            (std::vector<std::string>{"id", "project_id", "pattern", "size", "updated_at", "created_at"}));
  auto full = get_all_copy_pattern_files_with_content(db, p.id);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[1].content, bytes("{}"));

  delete_copy_pattern_file(db, p.id, ".env");
  // Deleting a pattern that was never stored is not an error, unlike deleting an unknown project
  // or group.
  delete_copy_pattern_file(db, p.id, "never-stored");
  EXPECT_EQ(get_copy_pattern_file(db, p.id, ".env"), std::nullopt);
  // The delete is limited to one project, so q's file of the same pattern remains.
  EXPECT_TRUE(get_copy_pattern_file(db, q.id, ".env").has_value());
}

TEST_F(ProjectsTest, CopyPatternsThatLeadOutOfTheWorktreeAreRefused) {
  Project p = make("p");
  struct Case {
    // This is a std::string rather than a C string because one case contains a NUL character,
    // which would cut a C string off at ".env".
    std::string pattern;
    const char* fault;  // a fragment of the message; nullptr: accepted
  };
  // Only a component that is exactly ".." is refused, so "..b" and "..." pass. In the NUL case the
  // explicit length is 4 + 1 + 5 = 10; it also has a ".." component, yet the NUL is the fault
  // reported.
  const Case cases[] = {
      {"/etc/passwd", "is an absolute path"},
      {"..", "contains a \"..\" component"},
      {"../.env", "contains a \"..\" component"},
      {"config/../../.bashrc", "contains a \"..\" component"},
      {"a/..", "contains a \"..\" component"},
      {std::string(".env\0/../x", 10), "contains a NUL character"},
      {".env", nullptr},
      {"config/.env.local", nullptr},
      {"a/..b/...", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      upsert_copy_pattern_file(db, p.id, c.pattern, bytes("x"));
      // Reached only when the pattern was accepted, so a case that names a fault fails here.
      EXPECT_EQ(c.fault, nullptr);
    } catch (const Error& e) {
      ASSERT_NE(c.fault, nullptr) << e.display();
      EXPECT_EQ(e.code_name(), "invalid_operation");
      EXPECT_NE(e.display().find(c.fault), std::string::npos) << e.display();
      EXPECT_NE(e.display().find("written inside a worktree"), std::string::npos) << e.display();
    }
  }
  // The three accepted patterns are the only rows: a refused one stores nothing. The default
  // pattern of the project is in another table and does not count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM copy_pattern_files"), 3);
}

// ----- project copy patterns and commands -------------------------------------------------------

TEST_F(ProjectsTest, SeedingAddsTheDefaultOnlyToAProjectWithoutPatterns) {
  Project p = make("p");  // seeded by create_project
  seed_default_copy_patterns(db, p.id);
  EXPECT_EQ(list_project_copy_patterns(db, p.id).size(), 1u);

  // A project with its own pattern keeps its list.
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('own', 'own', '/o', 't', 't')");
  db.execute("INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) "
             "VALUES ('cp', 'own', 'secrets', 1, 't')");
  seed_default_copy_patterns(db, "own");
  auto own = list_project_copy_patterns(db, "own");
  // The list has no ".env", yet none is added: any existing pattern is enough to stop the seeding.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].pattern, "secrets");
  EXPECT_TRUE(own[0].is_directory);

  // Seedings of one bare project at the same time add the default once.
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('bare', 'b', '/b', 't', 't')");
  testing::run_writers_queued_together(
      db, std::vector<std::function<void()>>(6, [&] { seed_default_copy_patterns(db, "bare"); }));
  // Each seeding must look for patterns and insert under the same hold of the write lock; six that
  // looked beforehand would all find none and add six rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_copy_patterns WHERE project_id = 'bare' AND pattern = '.env'"), 1);
}

TEST_F(ProjectsTest, CommandsAreListedByNameAndFilteredByType) {
  Project p = make("p");
  Project q = make("q");
  // The columns are id, name, command and type. The rows are not in name order, so the sorted
  // result cannot come from the order of insertion.
  const char* rows[][4] = {{"c1", "web", "npm run dev", "startup"},
                           {"c2", "db", "docker compose up", "startup"},
                           {"c3", "install", "npm ci", "init"}};
  for (const auto& r : rows)
    db.execute("INSERT INTO project_commands (id, project_id, name, command, shared, command_type, created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 't', 'u')",
               r[0], p.id, r[1], r[2], std::string(r[0]) == "c2", r[3]);
  // The name 'a' sorts before the others, so this command would lead p's list if the project
  // filter failed. It also leaves out the type, to show the column's default.
  db.execute("INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at) "
             "VALUES ('other', ?1, 'a', 'x', 't', 't')",
             q.id);

  auto names = [](const std::vector<ProjectCommand>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name);
    return out;
  };
  auto all = list_project_commands(db, p.id);
  EXPECT_EQ(names(all), (std::vector<std::string>{"db", "install", "web"}));
  // The rows are stored with 't' and 'u' as their timestamps, so swapped time columns would be
  // noticed; c2 is the one row stored as shared.
  EXPECT_EQ(all[0], (ProjectCommand{"c2", p.id, "db", "docker compose up", true, "startup", "t", "u"}));
  EXPECT_EQ(names(list_project_commands(db, p.id, "startup")), (std::vector<std::string>{"db", "web"}));
  // A type that no command has gives an empty list, not an error.
  EXPECT_TRUE(list_project_commands(db, p.id, "shutdown").empty());
  EXPECT_EQ(list_project_commands(db, q.id)[0].command_type, "startup");  // the column's default

  // A table from before the command type: it reads as empty text.
  db.execute("ALTER TABLE project_commands DROP COLUMN command_type");
  EXPECT_EQ(list_project_commands(db, p.id)[0].command_type, "");
}

// ----- input records ----------------------------------------------------------------------------

TEST_F(ProjectsTest, BadInputFailsNamingTheKeyAndWritesNothing) {
  Project p = make("p");
  const std::string before = codec::dump(codec::encode(list_projects(db)));
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last character read: in the first case the closing quote of the
  // second "name" is character 18, so a repeated key fails before its value is read. A missing
  // field is noticed at the closing brace, character 12.
  const Case create_cases[] = {
      {R"({"name":"a","name":"b","path":"/p"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a"})", "missing field `path` at line 1 column 12"},
      {R"({"name":"a","path":5})", "path: invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"name":"a","path":"/p","web_app":"yes"})",
       "web_app: invalid type: string \"yes\", expected a boolean at line 1 column 39"},
  };
  for (const auto& c : create_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<CreateProject>(c.text), c.message);
  }
  // An update may leave out any key, but a given key is checked as strictly as on creation. For
  // the sequence, the position is its closing bracket, character 13.
  const Case update_cases[] = {
      {R"({"org_id":"a","org_id":"b"})", "duplicate field `org_id` at line 1 column 22"},
      {R"({"squash_on_merge_push":1})",
       "squash_on_merge_push: invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {R"({"name":["x"]})", "name: invalid type: sequence, expected a string at line 1 column 13"},
  };
  for (const auto& c : update_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<UpdateProject>(c.text), c.message);
  }
  EXPECT_EQ(codec::dump(codec::encode(list_projects(db))), before);
}

}  // namespace
}  // namespace vornelith::db
