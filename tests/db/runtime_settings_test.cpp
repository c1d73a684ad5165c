// Runtime settings: the key/value table, the device id made once, the port ranges of sessions and
// environments (gaps reused, full ranges refused, no two concurrent writers given one port),
// session domains, the domain-name helpers and the start-up migration gate.

#include "db/runtime_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/ids.hpp"
#include "rows_fixture.hpp"

namespace vornelith::db {
namespace {

using testing::error_text_of;

// Each test starts from a fresh database that already holds project "p1" and agent configuration
// "a1", the parents that the session and environment rows below refer to by id.
struct Runtime : testing::RowsDb {
  Runtime() {
    add_project("p1");
    add_agent_config("a1");
  }
  // Two statements, because add_session writes no port: the row goes in first and the update then
  // sets its port. An empty port leaves the column null, which stands for a session that holds
  // none.
  void add_session_with_port(const std::string& id, std::optional<int64_t> port, const std::string& status = "ready",
                             const std::optional<std::string>& deleted_at = std::nullopt) const {
    add_session(id, "p1", "2024-01-01", status, deleted_at);
    db.execute("UPDATE sessions_v2 SET assigned_port = ?1 WHERE id = ?2", port, id);
  }
  // Sessions (or environments) holding every port from..to.
  void fill_session_ports(int first, int last) const {
    // The recursive query seeds x with the first port and adds one while x is below the last, so
    // both ends are included: 20000 to 29999 gives 10000 rows from one statement. The ids are
    // built from the port, so ranges filled without a delete in between must not overlap.
    db.execute(
        "WITH RECURSIVE n(x) AS (SELECT ?1 UNION ALL SELECT x + 1 FROM n WHERE x < ?2) "
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, assigned_port, created_at, updated_at) "
        "SELECT 'fill-' || x, 'p1', 'a1', 'codex', x, 't', 't' FROM n",
        first, last);
  }
  // Works like fill_session_ports, with the domain prefix also built from the port so that no two
  // rows of a range share one.
  void fill_environment_ports(int first, int last) const {
    db.execute(
        "WITH RECURSIVE n(x) AS (SELECT ?1 UNION ALL SELECT x + 1 FROM n WHERE x < ?2) "
        "INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, updated_at) "
        "SELECT 'env-' || x, 'p1', 'E', 'pfx' || x, x, 't', 't' FROM n",
        first, last);
  }
  // Only chooses a port and stores nothing, so repeated calls give the same number until a row
  // takes it.
  int32_t environment_port() const {
    return db.read([](Connection& c) { return allocate_port(c); });
  }
};

TEST_F(Runtime, SettingsAreOneRowPerKey) {
  EXPECT_FALSE(get_setting(db, "theme_migrated"));
  set_setting(db, "theme_migrated", "1");
  // The second write to a key has to replace the first value rather than add a row; the count at
  // the end shows this, since reading the setting alone could hide a duplicate.
  set_setting(db, "theme_migrated", "2");
  set_setting(db, "Theme_Migrated", "other");  // keys are exact
  EXPECT_EQ(get_setting(db, "theme_migrated"), "2");
  EXPECT_EQ(get_setting(db, "Theme_Migrated"), "other");
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM app_settings WHERE key = 'theme_migrated'"), 1);
}

TEST_F(Runtime, DeviceIdIsMadeOnceAndAnEmptyOneReplaced) {
  const std::string id = get_or_create_device_id(db);
  // A UUID in text form is 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(is_uuid(id));
  EXPECT_EQ(id, format_uuid(*parse_uuid(id)));  // lower-case
  EXPECT_EQ(get_or_create_device_id(db), id);
  EXPECT_EQ(get_setting(db, "device_id"), id);

  // A stored empty string is treated like a missing id: the next call makes a new one and stores
  // it, and later calls keep to that one.
  set_setting(db, "device_id", "");
  const std::string replaced = get_or_create_device_id(db);
  EXPECT_TRUE(is_uuid(replaced));
  EXPECT_NE(replaced, id);
  EXPECT_EQ(get_or_create_device_id(db), replaced);
}

TEST_F(Runtime, ConcurrentFirstReadersOfTheDeviceIdAllGetTheStoredOne) {
  // The two starts need different writes: with no row the id has to be inserted, with an empty row
  // the existing value has to be overwritten.
  for (const char* start : {"no row", "empty row"}) {
    SCOPED_TRACE(start);
    db.execute("DELETE FROM app_settings WHERE key = 'device_id'");
    if (std::string(start) == "empty row") set_setting(db, "device_id", "");
    // Every reader first sees no id; the lock is held until all have looked, so each of them
    // goes on to make one.
    std::vector<std::string> got(8);
    // The result vector has its full size before any thread starts and each reader writes only its
    // own element, so the results need no lock.
    std::vector<std::thread> readers;
    {
      // The queue count includes the holder, so the loop waits for 9: this hold and eight readers.
      // The hold ends with the block, before the joins; joining inside it would wait forever on
      // readers that are waiting for the lock.
      auto held = db.write_lock();
      for (size_t i = 0; i < got.size(); ++i) readers.emplace_back([&, i] { got[i] = get_or_create_device_id(db); });
      while (db.writers_queued() < got.size() + 1) std::this_thread::yield();
    }
    for (auto& t : readers) t.join();
    EXPECT_TRUE(is_uuid(got[0]));
    // A reader that returned the id it made itself, instead of the one the first writer had
    // stored, would differ here.
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](const std::string& g) { return g == got[0]; }));
    EXPECT_EQ(get_setting(db, "device_id"), got[0]);
  }
}

TEST_F(Runtime, SessionPortIsTheLowestFreeOneInRange) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::optional<int64_t>, const char*, std::optional<std::string>>>
        held;  // port, status, deleted
    int32_t expected;
  };
  // The expected port is the lowest one from 20000 up that no row holds. With 20000 and 20002 held
  // that is 20001, while 19999 and 30000 lie just outside the two ends of the range. Neither a
  // closed status nor a deletion time frees a port, so the last case moves on to 20002.
  const Case cases[] = {
      {"none held", {}, 20000},
      {"gap reused", {{20000, "ready", {}}, {20002, "ready", {}}}, 20001},
      {"outside the range plays no role",
       {{19999, "ready", {}}, {30000, "ready", {}}, {std::nullopt, "ready", {}}},
       20000},
      {"closed and soft-deleted rows keep theirs", {{20000, "closed", {}}, {20001, "ready", "2024-02-01"}}, 20002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids s0, s1 and so on, and ports left from one case would shift the
    // result of the next.
    db.execute("DELETE FROM sessions_v2");
    int n = 0;
    for (const auto& [port, status, deleted] : c.held)
      add_session_with_port("s" + std::to_string(n++), port, status, deleted);
    EXPECT_EQ(allocate_session_port(db), c.expected);
    // The overload that takes a connection must agree with the one that takes the database. The
    // first call stored nothing, so both see the same rows.
    EXPECT_EQ(db.read([](Connection& conn) { return allocate_session_port(conn); }), c.expected);
  }

  db.execute("DELETE FROM sessions_v2");
  // Takes all 10000 ports of the range. The target session added next holds none, so any port for
  // it would have to be a new one.
  fill_session_ports(20000, 29999);
  add_session("target", "p1", "2024-01-01");
  EXPECT_EQ(error_text_of([&] { allocate_session_port(db); }), "Internal error: No available session ports in range");
  // Caught by hand because the code and the bare message are checked separately; error_text_of
  // returns only the display text, which puts "Internal error: " in front.
  try {
    assign_session_domain(db, "target", "sub");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    EXPECT_EQ(e.message(), "No available session ports in range");
  }
  // A refused assignment must not leave half its work behind: the query finds a row only if the
  // subdomain was stored without a port.
  EXPECT_FALSE(text("SELECT subdomain FROM sessions_v2 WHERE id = ?1 AND subdomain IS NOT NULL", "target"));
  // Frees exactly one port in the middle of the full range, so the assignment that just failed now
  // has a single possible answer.
  db.execute("DELETE FROM sessions_v2 WHERE assigned_port = 25000");
  EXPECT_EQ(assign_session_domain(db, "target", "sub"), 25000);
}

TEST_F(Runtime, EnvironmentPortIsTheLowestFreeOneInItsOwnRange) {
  EXPECT_EQ(environment_port(), 10000);
  add_session_with_port("s", 10000);  // session ports are another table
  EXPECT_EQ(environment_port(), 10000);
  // Ports 10000 to 10004 are taken and 10001 is given back, so the gap has to win over 10005, the
  // next port after the highest.
  fill_environment_ports(10000, 10004);
  db.execute("DELETE FROM environments WHERE assigned_port = 10001");
  EXPECT_EQ(environment_port(), 10001);
  EXPECT_EQ(allocate_session_port(db), 20000);  // and environments do not take session ports

  // Refilling from 10000 would repeat ids such as env-10000 if the earlier rows were still there.
  db.execute("DELETE FROM environments");
  fill_environment_ports(10000, 19999);
  fill_environment_ports(20000, 20000);  // outside the range
  EXPECT_EQ(error_text_of([&] { environment_port(); }), "Internal error: No available ports in range");
}

TEST_F(Runtime, ConcurrentSessionsNeverGetTheSamePort) {
  // Half the writers store the port in the session row they insert, half assign it to an existing
  // row; all choose and store on one hold of the write lock.
  constexpr int kWriters = 12;
  // Six rows for the six even-numbered writers: writer i uses existing-(i / 2), so writers 0, 2
  // and 10 take rows 0, 1 and 5.
  for (int i = 0; i < kWriters / 2; ++i) add_session("existing-" + std::to_string(i), "p1", "2024-01-01");
  std::vector<int32_t> ports(kWriters);
  std::vector<std::function<void()>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back([&, i] {
      if (i % 2 == 0) {
        ports[i] = assign_session_domain(db, "existing-" + std::to_string(i / 2), "sub" + std::to_string(i));
      } else {
        // Choosing the port and inserting the row share one transaction, so the next writer sees
        // this port as taken. If the port were chosen before the transaction, two queued writers
        // could both pick 20000.
        ports[i] = db.transaction([&](Connection& c) {
          const int32_t port = allocate_session_port(c);
          c.execute(
              "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, assigned_port, created_at, "
              "updated_at) VALUES (?1, 'p1', 'a1', 'codex', ?2, 't', 't')",
              "new-" + std::to_string(i), port);
          return port;
        });
      }
    });
  }
  // Returns only after joining every thread, so the ports can be read below without a lock.
  testing::run_writers_queued_together(db, writers);
  std::set<int32_t> distinct(ports.begin(), ports.end());
  // Twelve distinct ports with lowest 20000 and highest 20011 can only be the unbroken run, so
  // this also shows that no port was skipped.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(*distinct.begin(), 20000);
  EXPECT_EQ(*distinct.rbegin(), 20000 + kWriters - 1);
}

TEST_F(Runtime, SessionDomainColumns) {
  add_session("s1", "p1", "2024-01-01");
  add_session("s2", "p1", "2024-01-01");
  // Stores the port it is given instead of choosing one, and moves updated_at on from the "t0"
  // that add_session wrote.
  set_session_domain(db, "s1", "brave-otter", 20005);
  EXPECT_EQ(text("SELECT subdomain FROM sessions_v2 WHERE id = ?1", "s1"), "brave-otter");
  EXPECT_EQ(db.query_value<int64_t>("SELECT assigned_port FROM sessions_v2 WHERE id = 's1'"), 20005);
  EXPECT_NE(text("SELECT updated_at FROM sessions_v2 WHERE id = ?1", "s1"), "t0");

  set_session_domain_active(db, "s1", true);
  // Switching s2 on and off while s1 stays on shows that the flag is changed for the named session
  // alone.
  set_session_domain_active(db, "s2", true);
  set_session_domain_active(db, "s2", false);
  EXPECT_EQ(db.query_value<int64_t>("SELECT domain_active FROM sessions_v2 WHERE id = 's1'"), 1);
  EXPECT_EQ(db.query_value<int64_t>("SELECT domain_active FROM sessions_v2 WHERE id = 's2'"), 0);

  // Gives all rows a known time, so that any change of updated_at by the reset would show. The
  // reset has to clear the flag of s1 and leave the times alone.
  db.execute("UPDATE sessions_v2 SET updated_at = 'before'");
  reset_all_domain_active(db);
  EXPECT_EQ(db.query_value<int64_t>("SELECT SUM(domain_active) FROM sessions_v2"), 0);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE updated_at != 'before'"), 0);

  set_session_domain(db, "missing", "x", 20001);  // a missing row is no error
  set_session_domain_active(db, "missing", true);
}

TEST(DomainNames, PrefixIsEightCharactersFromTheAlphabet) {
  std::set<char> seen;
  std::set<std::string> prefixes;
  for (int i = 0; i < 300; ++i) {
    const std::string p = generate_domain_prefix();
    // ASSERT stops the test at the first bad prefix, where EXPECT would go on to report failures
    // for up to 300 of them.
    ASSERT_EQ(p.size(), 8u);
    for (char c : p) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << p;
      seen.insert(c);
    }
    prefixes.insert(p);
  }
  EXPECT_EQ(seen.size(), 36u);  // 2400 draws over 36 characters reach every one
  // A repeat is possible in principle but very unlikely with even draws: 36^8 is about 2.8
  // trillion prefixes, against 44850 pairs among 300.
  EXPECT_EQ(prefixes.size(), 300u);
}

TEST(DomainNames, Slugify) {
  // A run of characters that are neither letters nor digits becomes one hyphen, and none is left
  // at either end: the space, emoji and space in the rocket case give a single hyphen. ASCII
  // letters are lowered, but others keep their case, as Ü does. An invalid UTF-8 byte separates
  // words like punctuation. The literals are split after some escapes because a hex escape takes
  // in every hex digit that follows, so the "c" of "code" would otherwise join it.
  const std::pair<const char*, const char*> cases[] = {
      {"Feature/Add Login", "feature-add-login"},
      {"--Hello__World--", "hello-world"},
      {"a1.b2", "a1-b2"},
      {"\xC3\x9Cn\xC3\xAF"
       "code Stra\xC3\x9F"
       "e",
       "\xC3\x9Cn\xC3\xAF"
       "code-stra\xC3\x9F"
       "e"},  // Ünïcode Straße
      {"!!!", ""},
      {"", ""},
      {"x\xC2\xB2", "x\xC2\xB2"},                           // x² (a digit of another kind)
      {"rocket \xF0\x9F\x9A\x80 launch", "rocket-launch"},  // emoji
      {"\xE2\x85\xA2 \xD9\xA3", "\xE2\x85\xA2-\xD9\xA3"},   // Roman numeral three, Arabic-Indic three
      {"bad\xFFutf8", "bad-utf8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slugify(in), out) << in;
}

TEST_F(Runtime, LegacyMigrationTargetCount) {
  EXPECT_EQ(startup_legacy_migration_target_count(db), 0);
  // Links p1 to the mirror's project id 'cp1' and to organisation 'org', which the mirrored
  // sessions at the end rely on, and adds the environment that each older session row names.
  db.write([](Connection& c) {
    c.execute_script(R"sql(
UPDATE projects SET convex_project_id = 'cp1', org_id = 'org';
INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at)
  VALUES ('e1', 'p1', 'E', 'abcd1234', 't', 't');
)sql");
  });
  // The cases fill this by position, so the order of the fields matters. An empty {} in fifth
  // place means not deleted and lets the 5 after it reach pr_number.
  struct Session {
    std::string id;
    std::optional<std::string> agent_type, branch, base, deleted_at = std::nullopt;
    std::optional<int64_t> pr_number = std::nullopt;
    std::string project = "p1";
  };
  auto add = [&](const Session& s) {
    db.write([&](Connection& c) {
      c.execute_script("PRAGMA foreign_keys = OFF");  // lets a row name a project that does not exist
      c.execute(
          "INSERT INTO sessions (id, agent_config_id, environment_id, agent_type, branch_name, base_branch, "
          "deleted_at, pr_number, project_id, created_at, updated_at) "
          "VALUES (?1, 'a1', 'e1', ?2, ?3, ?4, ?5, ?6, ?7, 't', 't')",
          s.id, s.agent_type, s.branch, s.base, s.deleted_at, s.pr_number, s.project);
      c.execute_script("PRAGMA foreign_keys = ON");
    });
  };
  // Varies only what the count depends on: the kind, the base and the hydration status. The fresh
  // id lets a session have several checkpoints.
  auto checkpoint = [&](const std::string& session, const std::string& kind, std::optional<std::string> base_oid,
                        const std::string& hydration) {
    db.execute(
        "INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, base_oid, manifest_path, "
        "hydration_status, created_at) VALUES (?1, ?2, ?3, 'ok', 'h', ?4, 'm', ?5, 't')",
        new_uuid_v4(), session, kind, base_oid, hydration);
  };
  struct Case {
    const char* name;
    Session session;
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> checkpoints;
    // Either 0 or 1, since each case stores a single session and the mirror table is still empty.
    int64_t counted;
  };
  // Without checkpoints, a branch that is not blank and differs from the base after trimming is
  // enough. A "manual" checkpoint is significant and a "wip" one is not. A significant one with a
  // blank base rules the session out, while one that is ready counts even when the branch is
  // blank. A session with only wip checkpoints counts if it has a pull request, and otherwise does
  // not.
  const Case cases[] = {
      {"branch, no pull request, no checkpoint", {"s", "claude-code", "feat", "main"}, {}, 1},
      {"no agent type counts as empty", {"s", std::nullopt, "feat", "main"}, {}, 1},
      {"opencode never", {"s", "opencode", "feat", "main"}, {}, 0},
      {"soft-deleted never", {"s", "codex", "feat", "main", "2024-01-01"}, {}, 0},
      {"branch equals base (after trim)", {"s", "codex", " main ", "main"}, {}, 0},
      {"blank branch without pull request", {"s", "codex", "  ", "main"}, {}, 0},
      {"project missing", {"s", "codex", "feat", "main", std::nullopt, std::nullopt, "gone"}, {}, 0},
      {"significant checkpoint with blank base", {"s", "codex", "feat", "main", {}, 5}, {{"manual", " ", "ready"}}, 0},
      {"wip checkpoint with blank base is fine",
       {"s", "codex", "feat", "main", {}, 5},
       {{"wip", std::nullopt, "pending"}},
       1},
      {"pull request, significant but none ready",
       {"s", "codex", "feat", "main", {}, 5},
       {{"manual", "b", "pending"}},
       0},
      {"pull request, significant and ready", {"s", "codex", "feat", "main", {}, 5}, {{"manual", "b", "ready"}}, 1},
      {"no pull request, significant and ready", {"s", "codex", "", "main"}, {{"manual", "b", "ready"}}, 1},
      {"no pull request, only wip", {"s", "codex", "feat", "main"}, {{"wip", "b", "ready"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checkpoints go before the sessions they name, and both must go because every case reuses the
    // session id "s".
    db.write([](Connection& conn) { conn.execute_script("DELETE FROM session_checkpoints; DELETE FROM sessions;"); });
    add(c.session);
    for (const auto& [kind, base, hydration] : c.checkpoints) checkpoint(c.session.id, kind, base, hydration);
    EXPECT_EQ(startup_legacy_migration_target_count(db), c.counted);
  }

  // Mirrored sessions: counted unless an older session of the same organisation matches them.
  db.write([](Connection& conn) { conn.execute_script("DELETE FROM session_checkpoints; DELETE FROM sessions;"); });
  // Only m-plain should count: m-opencode has the excluded agent type, m-other-org belongs to
  // another organisation than the project, and m-matched shares its branch and pull request number
  // with the older session added below.
  db.write([](Connection& conn) {
    conn.execute_script(R"sql(
INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, branch_name, pr_number)
VALUES ('m-plain', 'org', 'cp1', 'codex', 'feat-m', NULL),
       ('m-opencode', 'org', 'cp1', 'opencode', 'feat-o', NULL),
       ('m-other-org', 'org2', 'cp1', 'codex', 'feat-x', NULL),
       ('m-matched', 'org', 'cp1', 'codex', 'feat-y', 9);
)sql");
  });
  // The matching older session is deleted (so not counted itself) but still matches.
  add({"old", "codex", "feat-y", "main", "2024-01-01", 9});
  EXPECT_EQ(startup_legacy_migration_target_count(db), 1);
}

}  // namespace
}  // namespace vornelith::db
