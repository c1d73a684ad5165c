// Session rows and their transactional state: the lookup lists with their filters and order, the
// state read (absent session vs a session without state), upserts that leave each other's
// columns alone, single-column updates, and guest agents.

#include "db/session_entities.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "rows_fixture.hpp"

namespace vornelith::db {
namespace {

using testing::error_text_of;

// Reducing the rows to their ids lets one comparison check membership, order and duplicates
// together.
std::vector<std::string> deleted_ids(const std::vector<DeletedSessionRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Project p1 holds sessions of every kind; p2 one active session.
struct Sessions : testing::RowsDb {
  // GoogleTest constructs the fixture anew for each test, so these inserts run before every body
  // that uses it.
  Sessions() {
    add_project("p1");
    add_project("p2");
    add_agent_config("a1");
    // active-b goes in before active-a although its date is later, so a list in insertion order
    // would not match the order expected below.
    add_session("active-b", "p1", "2024-01-02");
    add_session("active-a", "p1", "2024-01-01", "running");
    add_session("active-case", "p1", "2024-01-03", "Closed");  // only exactly "closed" is closed
    add_session("closed", "p1", "2024-01-04", "closed");
    add_session("deleted-old", "p1", "2024-01-05", "ready", "2024-02-01");
    add_session("deleted-closed", "p1", "2024-01-06", "closed", "2024-03-01");
    add_session("other", "p2", "2024-01-01");
  }
  // The name is spliced into the SQL because parameters can bind values but not identifiers;
  // callers may therefore also pass an expression such as hex(terminal_scrollback). A missing row
  // and a NULL column both come back as nullopt, so an empty result does not prove that the row
  // exists.
  std::optional<std::string> column(const std::string& id, const std::string& name) const {
    return db.query_value<std::optional<std::string>>("SELECT " + name + " FROM sessions_v2 WHERE id = ?1", id)
        .value_or(std::nullopt);
  }
};

TEST_F(Sessions, ActiveAndDeletedListsFilterAndOrder) {
  // Of the six sessions in p1, one is closed and two are deleted, which leaves three; "Closed"
  // with a capital still counts as active.
  EXPECT_EQ(count_active_sessions_for_project(db, "p1"), 3);
  EXPECT_EQ(list_active_session_ids_for_project(db, "p1"),
            (std::vector<std::string>{"active-a", "active-b", "active-case"}));
  EXPECT_EQ(count_active_sessions_for_project(db, "p2"), 1);
  EXPECT_EQ(count_active_sessions_for_project(db, "none"), 0);
  EXPECT_TRUE(list_active_session_ids_for_project(db, "none").empty());

  // Soft-deleted ones whatever their status, most recently deleted first; each once.
  db.execute("UPDATE sessions_v2 SET model = 'm', pr_number = 7, branch_name = 'b' WHERE id = 'deleted-old'");
  auto deleted = list_deleted_sessions_for_project(db, "p1");
  // The deletion dates are 2024-03-01 and 2024-02-01, so the expected order is the reverse of the
  // order of insertion.
  EXPECT_EQ(deleted_ids(deleted), (std::vector<std::string>{"deleted-closed", "deleted-old"}));
  EXPECT_EQ(deleted[0].status, "closed");
  EXPECT_EQ(deleted[0].deleted_at, "2024-03-01");
  EXPECT_EQ(deleted[1].model, "m");
  EXPECT_EQ(deleted[1].pr_number, 7);
  EXPECT_EQ(deleted[1].branch_name, "b");
  EXPECT_EQ(deleted[1].agent_type, "claude-code");
  // These two columns were left out of the update above, so they show that a null reads back as an
  // absent value rather than as empty text.
  EXPECT_FALSE(deleted[1].environment_id);
  EXPECT_FALSE(deleted[1].pr_state);
  EXPECT_TRUE(list_deleted_sessions_for_project(db, "p2").empty());
}

TEST_F(Sessions, PullRequestLookupListAndCheckedTime) {
  // Only the id is bound; the assignments are SQL text, which lets each line below give one
  // session exactly one reason to be due or not.
  auto set = [&](const std::string& id, const std::string& assignments) {
    db.execute("UPDATE sessions_v2 SET " + assignments + " WHERE id = ?1", id);
  };
  set("active-a", "branch_name = 'feat-a'");                                          // never checked: due
  set("active-b", "branch_name = 'feat-b', pr_lookup_checked_at = '2024-04-01'");     // checked before cut-off: due
  set("active-case", "branch_name = 'feat-c', pr_lookup_checked_at = '2024-06-01'");  // checked recently
  set("closed", "branch_name = 'feat-d'");                                            // closed but live: due
  set("deleted-old", "branch_name = 'feat-e'");                                       // deleted
  set("other", "branch_name = 'feat-f'");                                             // other project
  // A null branch and an empty one are separate cases, and both must keep a session out of the
  // lookup, as there is no branch to look up.
  add_session("no-branch", "p1", "2024-01-07");
  add_session("empty-branch", "p1", "2024-01-08");
  set("empty-branch", "branch_name = ''");
  // This session has a branch and was never checked, so only its pr_state can exclude it.
  add_session("has-pr", "p1", "2024-01-09");
  set("has-pr", "branch_name = 'feat-g', pr_state = 'open'");

  const std::string cutoff = "2024-05-01";
  auto due = list_sessions_needing_pr_lookup(db, "p1", cutoff);
  // Sorting by id keeps the order of the query's result out of what this test promises.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Against the cut-off 2024-05-01, active-b's check on 2024-04-01 is old enough to repeat, while
  // active-case's on 2024-06-01 is not.
  EXPECT_EQ(due, (std::vector<SessionPrLookup>{{"active-a", "feat-a"}, {"active-b", "feat-b"}, {"closed", "feat-d"}}));

  // The new time is one day after the cut-off, so the same query with the same cut-off must now
  // come back empty.
  set_session_pr_lookup_checked_at(db, "2024-05-02", {"active-a", "active-b", "closed"});
  EXPECT_TRUE(list_sessions_needing_pr_lookup(db, "p1", cutoff).empty());
  EXPECT_EQ(column("active-a", "pr_lookup_checked_at"), "2024-05-02");
  // Recording a lookup does not count as a change to the session, so its updated_at stays as it
  // was.
  EXPECT_EQ(column("active-a", "updated_at"), "t0");
  // A session that was not in the list keeps its own check time.
  EXPECT_EQ(column("active-case", "pr_lookup_checked_at"), "2024-06-01");
  // An empty id list must be accepted; the call passes simply by not throwing.
  set_session_pr_lookup_checked_at(db, "2024-05-03", {});
}

TEST_F(Sessions, TransactionalStateAbsentCleanAndUpsertsKeepOtherColumns) {
  // nullopt stands for "no such session". A session that merely lacks a state row gives a value
  // instead, which is why the next read can be dereferenced.
  EXPECT_FALSE(get_session_transactional_state(db, "no-such-session"));

  // A session without a state row: "clean", fork fields from the session row, the rest null.
  set_session_fork_metadata(db, "active-a", "src-session", "src-cp", "fork");
  auto fresh = *get_session_transactional_state(db, "active-a");
  // Comparing the whole text fixes the key names, their order and the rule that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(codec::to_json_text(fresh),
            R"({"session_id":"active-a","publish_anchor_oid":null,"last_seen_remote_oid":null,)"
            R"("rewrite_state":"clean","current_checkpoint_id":null,"last_published_checkpoint_id":null,)"
            R"("last_publish_commit_message":null,"upstream_base_tip_oid":null,"agent_turn_seq":null,)"
            R"("command_seq":null,"forked_from_session_id":"src-session","forked_from_checkpoint_id":"src-cp",)"
            R"("fork_kind":"fork","pre_base_merge_checkpoint_id":null,"pre_base_merge_oid":null,)"
            R"("pre_base_merge_manifests_json":null})");

  // The first upsert creates the row with the table's "clean"; later ones keep each other's columns.
  set_session_upstream_base_tip_oid(db, "active-a", "base1");
  // The setter was given no rewrite state, so this value comes from the creation of the row.
  EXPECT_EQ(get_session_transactional_state(db, "active-a")->rewrite_state, "clean");
  // Each setter below writes values found nowhere else in the row, so a value landing in the wrong
  // column would show up in the checks.
  set_session_transactional_state(db, "active-a", "anchor1", "remote1", "rewriting", "cp1");
  set_session_last_published_checkpoint_id(db, "active-a", "pub1");
  set_session_continuity_sequences(db, "active-a", 4, 9);
  // This column is written directly because none of the setters used here covers it; it acts as a
  // witness that later upserts leave the rest of the row alone.
  db.execute("UPDATE session_transactional_state_v2 SET pre_base_merge_oid = 'pre' WHERE id = 'active-a'");
  auto s = *get_session_transactional_state(db, "active-a");
  EXPECT_EQ(s.upstream_base_tip_oid, "base1");
  EXPECT_EQ(s.publish_anchor_oid, "anchor1");
  EXPECT_EQ(s.last_seen_remote_oid, "remote1");
  EXPECT_EQ(s.rewrite_state, "rewriting");
  EXPECT_EQ(s.current_checkpoint_id, "cp1");
  EXPECT_EQ(s.last_published_checkpoint_id, "pub1");
  EXPECT_EQ(s.agent_turn_seq, 4);
  EXPECT_EQ(s.command_seq, 9);

  // An absent value clears its own column only.
  set_session_transactional_state(db, "active-a", "anchor2", std::nullopt, "clean", std::nullopt);
  // Here the sequence pair is split: the turn moves from 4 to 5 while the command sequence, 9
  // before, is cleared.
  set_session_continuity_sequences(db, "active-a", 5, std::nullopt);
  s = *get_session_transactional_state(db, "active-a");
  EXPECT_EQ(s.publish_anchor_oid, "anchor2");
  EXPECT_FALSE(s.last_seen_remote_oid);
  EXPECT_FALSE(s.current_checkpoint_id);
  EXPECT_EQ(s.rewrite_state, "clean");
  EXPECT_EQ(s.upstream_base_tip_oid, "base1");
  EXPECT_EQ(s.last_published_checkpoint_id, "pub1");
  EXPECT_EQ(s.agent_turn_seq, 5);
  EXPECT_FALSE(s.command_seq);
  // The directly written value has survived both later upserts, which rules out an implementation
  // that replaces the whole row.
  EXPECT_EQ(s.pre_base_merge_oid, "pre");
  // The fork fields were set before any state row existed and must still be reported now that
  // there is one.
  EXPECT_EQ(s.forked_from_session_id, "src-session");
  // Sixteen is the number of keys in the JSON text above, so filling or clearing fields neither
  // adds nor drops a key.
  EXPECT_EQ(codec::encode(s).size(), 16u);
  // The stored time must carry an explicit UTC offset. The dereference relies on the row existing,
  // which the upserts above guarantee.
  EXPECT_NE(text("SELECT updated_at FROM session_transactional_state_v2 WHERE id = ?1", "active-a")->find("+00:00"),
            std::string::npos);

  // A state row needs its session (foreign key), and goes with it.
  EXPECT_EQ(error_text_of([&] { set_session_upstream_base_tip_oid(db, "no-such-session", "x"); }),
            "Database error: FOREIGN KEY constraint failed");
  // The refused upsert must leave nothing behind, not even a row with default values.
  EXPECT_FALSE(text("SELECT id FROM session_transactional_state_v2 WHERE id = ?1", "no-such-session"));
  // Deleting only the session is enough: the state row is expected to disappear without a
  // statement of its own.
  db.execute("DELETE FROM sessions_v2 WHERE id = 'active-a'");
  EXPECT_FALSE(text("SELECT id FROM session_transactional_state_v2 WHERE id = ?1", "active-a"));
}

// Runs a table of cases against one session. Each case names an update function and the columns it
// should have changed, and the loop adds the checks common to all of them.
TEST_F(Sessions, SingleColumnUpdatesTouchTheirColumnsAndUpdatedAt) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> update;
    // The first part is handed to column(), so it may be an SQL expression; {} as the second part
    // means NULL.
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // column, value as text
  };
  const std::vector<Case> cases = {
      {"issue",
       [&](const std::string& id) { update_session_issue(db, id, "ISS-1", "https://t/1", "Fix", std::nullopt); },
       {{"issue_id", "ISS-1"}, {"issue_url", "https://t/1"}, {"issue_title", "Fix"}, {"issue_tracker_type", {}}}},
      {"branch",
       [&](const std::string& id) { update_session_branch_name(db, id, "feature/x"); },
       {{"branch_name", "feature/x"}}},
      {"base branch cleared",
       [&](const std::string& id) { update_session_base_branch(db, id, std::nullopt); },
       {{"base_branch", {}}}},
      {"pull request",
       [&](const std::string& id) { update_session_pr(db, id, "https://f/pr/3", 3, "open"); },
       {{"pr_url", "https://f/pr/3"}, {"CAST(pr_number AS TEXT)", "3"}, {"pr_state", "open"}}},
      {"fork",
       [&](const std::string& id) { set_session_fork_metadata(db, id, std::nullopt, "cp", "import"); },
       {{"forked_from_session_id", {}}, {"forked_from_checkpoint_id", "cp"}, {"fork_kind", "import"}}},
      {"scrollback",
       [&](const std::string& id) {
         // The zero byte in the middle would end a C string early, so the full value 68 00 69
         // proves that the length is kept. It is read through hex() because column() reads text,
         // not blobs.
         set_session_terminal_scrollback(db, id, Blob{'h', 0, 'i'});
       },
       {{"hex(terminal_scrollback)", "680069"}}},
      {"scrollback cleared",
       [&](const std::string& id) { set_session_terminal_scrollback(db, id, std::nullopt); },
       {{"terminal_scrollback", {}}}},
  };
  // The columns that later cases clear need a value first; if they began as NULL, an update that
  // did nothing would pass as well.
  db.execute(
      "UPDATE sessions_v2 SET base_branch = 'main', forked_from_session_id = 'old', "
      "terminal_scrollback = x'01' WHERE id = 'active-b'");
  // The cases share one row and run in order, so "scrollback cleared" removes the bytes that the
  // case before it wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is reset for each case, as otherwise the stamp left by the previous case would
    // satisfy the check even if this update set none.
    db.execute("UPDATE sessions_v2 SET updated_at = 't0' WHERE id = 'active-b'");
    c.update("active-b");
    for (const auto& [name, value] : c.expected) EXPECT_EQ(column("active-b", name), value) << name;
    EXPECT_NE(column("active-b", "updated_at"), "t0");
    // Title and status belong to none of the cases, so they show that an update does not spill
    // into neighbouring columns.
    EXPECT_EQ(column("active-b", "title"), std::nullopt);
    EXPECT_EQ(column("active-b", "status"), "ready");
    c.update("no-such-session");  // a missing row is no error
  }
}

TEST_F(Sessions, GuestAgentsAndLegacyCheckpoints) {
  // g2 is inserted first but dated a day after g1. The insert takes no time argument, so the test
  // overwrites created_at to fix the order without depending on the clock.
  insert_guest_agent(db, "g2", "active-a", "a1", "codex", "pty-a::guest:g2", "");
  db.execute("UPDATE guest_agents SET created_at = '2024-01-02' WHERE id = 'g2'");
  insert_guest_agent(db, "g1", "active-a", "a1", "claude-code", "pty-a::guest:g1", "conv-1");
  db.execute("UPDATE guest_agents SET created_at = '2024-01-01' WHERE id = 'g1'");
  insert_guest_agent(db, "g3", "no-such-parent", "a1", "codex", "k", "");  // no foreign key

  auto guests = get_guest_agents_for_session(db, "active-a");
  // This must be an ASSERT, because the lines below index into the list and would read past its
  // end if it were shorter.
  ASSERT_EQ(guests.size(), 2u);
  EXPECT_EQ(codec::to_json_text(guests[0]),
            R"({"id":"g1","parent_session_id":"active-a","agent_config_id":"a1","agent_type":"claude-code",)"
            R"("pty_key":"pty-a::guest:g1","cli_session_id":"conv-1","created_at":"2024-01-01"})");
  EXPECT_EQ(guests[1].id, "g2");
  // An empty CLI session id stays empty text and is not turned into an absent value.
  EXPECT_EQ(guests[1].cli_session_id, "");
  // The guest g3 can be found under a parent id that has no session row.
  EXPECT_EQ(get_guest_agents_for_session(db, "no-such-parent").size(), 1u);
  // Guest ids are unique across the whole table, not per parent: g1 belongs to active-a, so
  // reusing it under active-b fails.
  EXPECT_EQ(error_text_of([&] { insert_guest_agent(db, "g1", "active-b", "a1", "codex", "k", ""); }),
            "Database error: UNIQUE constraint failed: guest_agents.id");

  // The older checkpoint table: newest id of the session, none for a session without any.
  db.write([](Connection& c) {
    // Parents come before children so that the foreign keys hold at each insert. The checkpoints
    // go in as cp-1, cp-3, cp-2, which puts the newest neither first nor last.
    c.execute_script(
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "  VALUES ('e1', 'p1', 'E', 'abcd1234', 't', 't');"
        "INSERT INTO sessions (id, agent_config_id, environment_id, created_at, updated_at) "
        "  VALUES ('old-s', 'a1', 'e1', 't', 't'), ('old-t', 'a1', 'e1', 't', 't');"
        "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at) VALUES"
        "  ('cp-1', 'old-s', 'manual', 'ok', 'h', 'm', '2024-01-01'),"
        "  ('cp-3', 'old-s', 'wip', 'ok', 'h', 'm', '2024-03-01'),"
        "  ('cp-2', 'old-s', 'manual', 'ok', 'h', 'm', '2024-02-01');");
  });
  // cp-3 has the latest date, 2024-03-01, and is the only one of kind "wip", so the kind must not
  // filter the result.
  EXPECT_EQ(latest_legacy_checkpoint_id(db, "old-s"), "cp-3");
  EXPECT_FALSE(latest_legacy_checkpoint_id(db, "old-t"));
}

TEST(SessionCheckpointRecord, JsonFormHasEveryKeyInOrder) {
  // Apart from dvr_time_ms, the optional fields stay unset, so the encoded record has to show what
  // happens to absent values.
  SessionCheckpointRow cp;
  cp.id = "c";
  cp.session_id = "s";
  cp.kind = "manual";
  cp.status = "ready";
  cp.head_oid = "h";
  cp.manifest_path = "m";
  cp.hydration_status = "ready";
  cp.created_at = "t";
  cp.dvr_time_ms = 12;
  auto json = codec::encode(cp);
  // Comparing a vector of keys checks their order as well as their presence; a renamed, missing or
  // moved key fails here.
  EXPECT_EQ(testing::keys_of(json),
            (std::vector<std::string>{
                "id", "session_id", "parent_checkpoint_id", "kind", "reason", "title", "description", "status",
                "head_oid", "publish_anchor_oid", "base_ref", "base_oid", "remote_branch_oid", "dvr_time_ms",
                "recording_byte_offset", "recording_event_offset", "agent_turn_seq", "command_seq", "manifest_path",
                "staged_patch_path", "worktree_patch_path", "untracked_archive_path", "convex_node_id",
                "merged_from_checkpoint_id", "created_by_user_id", "created_by_display_name", "hydration_status",
                "convex_artifact_manifest_id", "created_at"}));
  EXPECT_EQ(json["dvr_time_ms"], 12);
  // An unset field is an explicit null, and the key list above has already shown that the key
  // itself is present.
  EXPECT_TRUE(json["convex_artifact_manifest_id"].is_null());
}

}  // namespace
}  // namespace vornelith::db
