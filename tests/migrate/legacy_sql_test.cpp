// The split of a legacy session into version-2 rows and its restore from the undo log, on real
// databases of the application's schema (46 legacy session columns) and of older ones (60).

#include <gtest/gtest.h>

#include <sstream>

#include "common/codec.hpp"
#include "fixture.hpp"
#include "migrate/legacy_sql.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;
using Json = codec::Json;

const char* kSid = "0123456789abcdef";
const char* kLegacy = "01234567-89ab-cdef-0000-000000000001";

struct SplitRestore : ::testing::TestWithParam<bool> {
  LegacyFixture fx;
  void SetUp() override {
    if (GetParam()) fx.add_older_columns();
    ensure_migration_sql_schema(*fx.db);
    std::map<std::string, db::SqlValue> row = {{"title", std::string("T")},
                                               {"terminal_scrollback", db::Blob{0x00, 0xff, 0x41}},
                                               {"pr_number", int64_t{-7}},
                                               {"agent_type", std::string("codex")},
                                               {"cli_session_id", std::string("conv-1")},
                                               {"status", std::string("running")}};
    if (GetParam()) row["sync_error"] = std::string("boom");
    fx.add_session(kLegacy, row);
    fx.add_checkpoint("c1", kLegacy);
    fx.add_checkpoint("c2", kLegacy, {{"parent_checkpoint_id", std::string("c1")}});
    fx.db->execute("INSERT INTO session_shadow_ops (id, session_id, kind, status, checkpoint_id, created_at, updated_at) "
                   "VALUES ('op1', ?1, 'k', 's', 'c2', 't', 't')", kLegacy);
    fx.db->execute("INSERT INTO session_base_merge_log (id, session_id, old_base_oid, new_base_oid, auto_resolved_count, "
                   "manual_conflict_count, entries_json, outcome, created_at) VALUES ('bm1', ?1, 'a', 'b', 2, 0, '[1]', 'ok', 't')",
                   kLegacy);
    fx.db->execute("INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at) "
                   "VALUES ('g1', ?1, 'ac1', 'codex', 'k', 't')", kLegacy);
  }
};

TEST_P(SplitRestore, RowsComeBackByteForByteAndTheVersionTwoRowsGo) {
  const char* tables[] = {"sessions", "session_checkpoints", "session_shadow_ops", "session_base_merge_log", "guest_agents"};
  std::map<std::string, std::vector<std::string>> before;
  for (const char* t : tables) before[t] = fx.dump(t);

  SplitCounts counts = split_legacy_session_into_v2(*fx.db, kLegacy, kSid, std::nullopt, std::string("  cp9 "), std::nullopt);
  EXPECT_EQ(counts, (SplitCounts{2, 1, 1, 1}));
  for (const char* t : tables) EXPECT_TRUE(fx.dump(t).empty()) << t;
  auto v2 = fx.db->query_one("SELECT status, cli_session_id, pr_number, hex(terminal_scrollback) AS sb FROM sessions_v2 WHERE id = ?1", kSid);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->get<std::string>("status"), "running");
  EXPECT_EQ(v2->get<std::string>("cli_session_id"), "conv-1");  // codex keeps its conversation
  EXPECT_EQ(v2->get<int64_t>("pr_number"), -7);
  EXPECT_EQ(v2->get<std::string>("sb"), "00FF41");
  EXPECT_EQ(fx.db->query_value<std::string>("SELECT current_checkpoint_id FROM session_transactional_state_v2 WHERE id = ?1", kSid),
            "cp9");
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM migration_undo WHERE short_sid = ?1", kSid), 5);

  std::ostringstream warnings;
  RestoreCounts restored = restore_legacy_session_from_undo_log(*fx.db, kSid, warnings);
  EXPECT_EQ(restored, (RestoreCounts{1, 2, 1, 1, 1}));
  EXPECT_EQ(warnings.str(), "");
  for (const char* t : tables) EXPECT_EQ(fx.dump(t), before[t]) << t;
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 0);
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM session_transactional_state_v2"), 0);
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM migration_undo"), 0);
}

TEST_P(SplitRestore, ASecondSplitOnlyAppliesTheOverrides) {
  split_legacy_session_into_v2(*fx.db, kLegacy, kSid, std::nullopt, std::nullopt, std::nullopt);
  auto undo_before = fx.dump("migration_undo");
  SplitCounts again = split_legacy_session_into_v2(*fx.db, kLegacy, kSid, std::string(" new-conv "), std::string("   "),
                                                   std::string("pub1"));
  EXPECT_EQ(again, SplitCounts{});
  EXPECT_EQ(fx.dump("migration_undo"), undo_before);
  auto state = fx.db->query_one("SELECT current_checkpoint_id, last_published_checkpoint_id FROM session_transactional_state_v2 WHERE id = ?1", kSid);
  EXPECT_FALSE(state->get<std::optional<std::string>>("current_checkpoint_id"));
  EXPECT_EQ(state->get<std::string>("last_published_checkpoint_id"), "pub1");
  EXPECT_EQ(fx.db->query_value<std::string>("SELECT cli_session_id FROM sessions_v2 WHERE id = ?1", kSid), "new-conv");

  EXPECT_EQ([&] {
    try {
      split_legacy_session_into_v2(*fx.db, "gone", "ffffffffffffffff", std::nullopt, std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "session gone no longer in `sessions` and no sessions_v2 row for short_sid ffffffffffffffff - cannot split");
}

INSTANTIATE_TEST_SUITE_P(LegacyWidths, SplitRestore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Sixty") : std::string("FortySix"); });

TEST(SplitSnapshotTest, TheUndoEntriesAreExactCompactJson) {
  LegacyFixture fx;
  fx.add_older_columns();
  ensure_migration_sql_schema(*fx.db);
  fx.add_session(kLegacy, {{"terminal_scrollback", db::Blob{}}, {"domain_active", int64_t{1}}});
  split_legacy_session_into_v2(*fx.db, kLegacy, kSid, std::nullopt, std::nullopt, std::nullopt);
  std::map<std::string, std::string> entries;
  for (const auto& row : fx.db->query("SELECT source_table, row_data, migrated_at FROM migration_undo"))
    entries[row.get<std::string>("source_table")] = row.get<std::string>("row_data");
  EXPECT_EQ(entries["session_checkpoints"], "[]");
  EXPECT_EQ(entries["session_shadow_ops"], "[]");
  EXPECT_EQ(entries["session_base_merge_log"], "[]");
  EXPECT_EQ(entries["guest_agents"], "[]");
  std::string expected = std::string("{\"id\":\"") + kLegacy +
      "\",\"cli_session_id\":null,\"agent_config_id\":\"ac1\",\"environment_id\":\"env1\",\"status\":\"pending\","
      "\"model_name\":null,\"title\":null,\"branch_strategy_name\":null,\"deleted_at\":null,\"agent_type\":\"claude-code\","
      "\"subdomain\":null,\"assigned_port\":null,\"domain_active\":1,\"project_id\":\"p0\",\"terminal_scrollback_hex\":\"\","
      "\"branch_name\":null,\"base_branch\":null,\"pr_url\":null,\"pr_number\":null,\"pr_state\":null,\"issue_id\":null,"
      "\"issue_url\":null,\"issue_title\":null,\"issue_tracker_type\":null,\"sandboxed\":0,\"wm_active_mode\":null,"
      "\"wm_tabs_state\":null,\"wm_htile_state\":null,\"wm_vtile_state\":null,\"wm_slide_state\":null,\"wm_split_state\":null,"
      "\"wm_state_updated_at\":null,\"publish_anchor_oid\":null,\"last_seen_remote_oid\":null,\"rewrite_state\":\"clean\","
      "\"current_checkpoint_id\":null,\"upstream_base_tip_oid\":null,\"published_node_convex_id\":null,"
      "\"last_published_checkpoint_id\":null,\"last_publish_commit_message\":null,\"forked_from_session_id\":null,"
      "\"forked_from_checkpoint_id\":null,\"fork_kind\":null,\"agent_turn_seq\":null,\"command_seq\":null,"
      "\"anchor_explicit\":0,\"convex_session_id\":null,\"convex_keys_published\":null,\"convex_metadata_patched\":null,"
      "\"sync_status\":null,\"sync_error\":null,\"pr_lookup_checked_at\":null,\"pending_base_branch_push\":null,"
      "\"pending_title_push\":null,\"last_seen_session_metadata_version\":null,\"pre_base_merge_checkpoint_id\":null,"
      "\"pre_base_merge_oid\":null,\"pre_base_merge_manifests_json\":null,\"created_at\":\"2024-01-01T00:00:00+00:00\","
      "\"updated_at\":\"2024-01-02T00:00:00+00:00\"}";
  EXPECT_EQ(entries["sessions"], expected);
  EXPECT_EQ(Json::parse(entries["sessions"]).size(), 60u);
}

// The restore over undo entries written by hand: the table of outcomes.
struct RestoreCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;  // empty: succeeds
  RestoreCounts counts;
};

std::string session_json(const std::string& extra = "") {
  return std::string("{\"id\":\"") + kLegacy + "\",\"agent_config_id\":\"ac1\",\"environment_id\":\"env1\","
         "\"created_at\":\"c\",\"updated_at\":\"u\"" + extra + "}";
}

TEST(RestoreTest, TableOfUndoEntries) {
  const std::string cp = [](const char* id, const char* parent) {
    return std::string("{\"id\":\"") + id + "\",\"session_id\":\"" + kLegacy + "\",\"parent_checkpoint_id\":" +
           (parent ? "\"" + std::string(parent) + "\"" : "null") + ",\"kind\":\"manual\",\"status\":\"s\",\"head_oid\":\"h\","
           "\"manifest_path\":\"m\",\"created_at\":\"c\"}";
  }("c2", "c1");
  const std::string parent = "{\"id\":\"c1\",\"session_id\":\"" + std::string(kLegacy) +
                             "\",\"kind\":\"manual\",\"status\":\"s\",\"head_oid\":\"h\",\"manifest_path\":\"m\",\"created_at\":\"c\"}";
  const RestoreCase cases[] = {
      {"no entries", {}, "", {0, 0, 0, 0, 0}},
      {"only the session", {{"sessions", session_json()}}, "", {1, 0, 0, 0, 0}},
      {"child listed before its parent", {{"sessions", session_json()}, {"session_checkpoints", "[" + cp + "," + parent + "]"}}, "", {1, 2, 0, 0, 0}},
      {"child whose parent is nowhere", {{"sessions", session_json()}, {"session_checkpoints", "[" + cp + "]"}}, "FOREIGN KEY constraint failed", {}},
      {"children without a session", {{"session_checkpoints", "[]"}}, std::string("undo log missing sessions row for short_sid ") + kSid, {}},
      {"session not an object", {{"sessions", "[]"}}, "sessions undo row_data not an object", {}},
      {"id null", {{"sessions", "{\"id\":null}"}}, "undo log sessions row missing required field 'id' (cannot restore)", {}},
      {"two required missing", {{"sessions", "{\"id\":\"x\",\"agent_config_id\":\"ac1\"}"}}, "undo log sessions row missing required field 'environment_id' (cannot restore)", {}},
      {"item not an object", {{"sessions", session_json()}, {"session_checkpoints", "[" + parent + ",\"x\"]"}}, "session_checkpoints item not an object", {}},
      {"array expected", {{"sessions", session_json()}, {"guest_agents", "{}"}}, "guest_agents undo row_data not an array", {}},
      {"unknown table is warned and dropped", {{"sessions", session_json()}, {"zz_other", "[]"}}, "", {1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    LegacyFixture fx;
    ensure_migration_sql_schema(*fx.db);
    fx.db->execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
                   "VALUES (?1, 'p0', 'ac1', 'claude-code', 'c', 'u')", kSid);
    for (const auto& [table, data] : c.entries)
      fx.db->execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?1, ?2, ?3, 'now')",
                     kSid, table, data);
    std::ostringstream warnings;
    std::string error;
    RestoreCounts counts;
    try {
      counts = restore_legacy_session_from_undo_log(*fx.db, kSid, warnings);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(counts, c.counts) << c.name;
      int64_t v2_left = c.entries.empty() ? 1 : 0;
      EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), v2_left) << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      // Nothing changed.
      EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions"), 0) << c.name;
      EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 1) << c.name;
      EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM migration_undo"), static_cast<int64_t>(c.entries.size())) << c.name;
    }
    if (std::string(c.name) == "unknown table is warned and dropped") {
      EXPECT_EQ(warnings.str(), std::string("warning: unknown source_table 'zz_other' in migration_undo for short_sid ") + kSid + "; skipping\n");
      EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM migration_undo"), 0);
    }
  }
}

TEST(RestoreTest, ValuesOfTheWrongTypeBindNullOrTheDefault) {
  LegacyFixture fx;
  ensure_migration_sql_schema(*fx.db);
  fx.db->execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?1, 'sessions', ?2, 'now')",
                 kSid, session_json(",\"status\":null,\"title\":5,\"pr_number\":1.5,\"assigned_port\":-3,"
                                    "\"sandboxed\":true,\"terminal_scrollback_hex\":\"0aFF\",\"domain_active\":\"1\","
                                    "\"agent_turn_seq\":9223372036854775808"));
  std::ostringstream warnings;
  restore_legacy_session_from_undo_log(*fx.db, kSid, warnings);
  auto row = fx.db->query_one("SELECT status, title, pr_number, assigned_port, sandboxed, hex(terminal_scrollback) AS sb, "
                              "domain_active, agent_turn_seq FROM sessions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("status"), "pending");
  EXPECT_FALSE(row->get<std::optional<std::string>>("title"));
  EXPECT_FALSE(row->get<std::optional<int64_t>>("pr_number"));
  EXPECT_EQ(row->get<int64_t>("assigned_port"), -3);
  EXPECT_EQ(row->get<int64_t>("sandboxed"), 0);
  EXPECT_EQ(row->get<std::string>("sb"), "0AFF");
  EXPECT_EQ(row->get<int64_t>("domain_active"), 0);
  EXPECT_FALSE(row->get<std::optional<int64_t>>("agent_turn_seq"));
}

TEST(LegacySqlHelpersTest, HexAndArrayCounts) {
  EXPECT_EQ(hex_string_to_bytes(""), std::vector<uint8_t>{});
  EXPECT_EQ(hex_string_to_bytes("0aFF"), (std::vector<uint8_t>{10, 255}));
  EXPECT_EQ(hex_string_to_bytes("0aF"), std::nullopt);
  EXPECT_EQ(hex_string_to_bytes("0g"), std::nullopt);
  EXPECT_EQ(count_json_array("[]"), 0u);
  EXPECT_EQ(count_json_array("[{},{\"a\":[1,2]}]"), 2u);
  EXPECT_EQ(count_json_array("{}"), 0u);
  EXPECT_EQ(count_json_array("not json"), 0u);
}

TEST(SplitFailureTest, ANotNullViolationChangesNothing) {
  LegacyFixture fx;
  ensure_migration_sql_schema(*fx.db);
  fx.add_session(kLegacy, {{"agent_type", nullptr}});
  auto before = fx.dump("sessions");
  EXPECT_THROW(split_legacy_session_into_v2(*fx.db, kLegacy, kSid, std::nullopt, std::nullopt, std::nullopt), std::exception);
  EXPECT_EQ(fx.dump("sessions"), before);
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM migration_undo"), 0);
}

}  // namespace
}  // namespace vornelith::migrate
