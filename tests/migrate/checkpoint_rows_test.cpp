// Legacy checkpoint rows: reading a result row, the chain of one checkpoint and the parents-first
// order of a set, with the exact failure texts.

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "fixture.hpp"
#include "migrate/checkpoint_rows.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;

// "B<A" is B with parent A; a bare id has no parent.
std::vector<CheckpointRow> rows_of(const std::vector<std::string>& specs) {
  std::vector<CheckpointRow> rows;
  for (const auto& s : specs) {
    CheckpointRow r;
    auto lt = s.find('<');
    r.id = s.substr(0, lt);
    if (lt != std::string::npos) r.parent_checkpoint_id = s.substr(lt + 1);
    r.kind = "manual";
    rows.push_back(r);
  }
  return rows;
}

std::string ids(const std::vector<CheckpointRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.id;
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

template <class F>
std::string outcome(F&& f) {
  try {
    return f();
  } catch (const MigrateError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(CheckpointOrderTest, TopoSortTable) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string expected;
  };
  const Case cases[] = {
      {"empty set", {}, ""},
      {"child listed before its parent", {"B<A", "A"}, "A,B"},
      {"siblings keep input order", {"A", "C<A", "B<A"}, "A,C,B"},
      {"ancestors come right before, oldest first", {"X", "C<B", "Y", "B<A", "A"}, "X,A,B,C,Y"},
      {"parent outside the set is a root", {"B<wip1", "C<B"}, "B,C"},
      {"unrelated rows keep input order", {"Q", "P", "R"}, "Q,P,R"},
      {"self parent", {"A<A"}, "error: cycle detected in checkpoint parent chain at A"},
      {"two naming each other", {"A<B", "B<A"}, "error: cycle detected in checkpoint parent chain at A"},
      {"cycle reached from a root's child", {"R", "X<Y", "Y<X"},
       "error: cycle detected in checkpoint parent chain at X"},
  };
  for (const auto& c : cases) {
    auto rows = rows_of(c.rows);
    auto before = rows;
    EXPECT_EQ(outcome([&] { return ids(topo_sort_checkpoints(rows)); }), c.expected) << c.name;
    EXPECT_EQ(rows, before) << c.name;
  }
}

TEST(CheckpointOrderTest, ChainRootToTable) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"empty set", {}, "A", "error: checkpoint A not in session"},
      {"unknown target", {"A"}, "Z", "error: checkpoint Z not in session"},
      {"root alone", {"A"}, "A", "A"},
      {"one branch of a fork", {"A", "C<A", "B<A"}, "B", "A,B"},
      {"three deep, listed child first", {"C<B", "B<A", "A"}, "C", "A,B,C"},
      {"missing parent ends the chain", {"B<wip1", "C<B"}, "C", "B,C"},
      {"self parent", {"A<A"}, "A", "error: cycle detected in checkpoint parent chain at A"},
      {"two naming each other", {"A<B", "B<A"}, "A", "error: cycle detected in checkpoint parent chain at A"},
      {"cycle above the target", {"C<A", "A<B", "B<A"}, "C",
       "error: cycle detected in checkpoint parent chain at A"},
  };
  for (const auto& c : cases) {
    auto rows = rows_of(c.rows);
    EXPECT_EQ(outcome([&] { return join(chain_root_to(rows, c.target)); }), c.expected) << c.name;
  }
}

TEST(CheckpointOrderTest, ARepeatedIdFindsTheLastRow) {
  // The index keeps the last row of an id: its parent decides the chain.
  auto rows = rows_of({"P", "Q", "B<P", "B<Q"});
  EXPECT_EQ(join(chain_root_to(rows, "B")), "Q,B");
}

db::Row row_of(std::vector<std::pair<std::string, db::SqlValue>> cols) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<db::SqlValue> values;
  for (auto& [n, v] : cols) {
    names->push_back(n);
    values.push_back(std::move(v));
  }
  return db::Row(names, std::move(values));
}

std::vector<std::pair<std::string, db::SqlValue>> full_columns() {
  return {{"id", std::string("cp1")},
          {"parent_checkpoint_id", std::string("cp0")},
          {"kind", std::string("manual")},
          {"title", std::string("")},
          {"description", std::string("d")},
          {"manifest_path", std::string("/m/cp1.json")},
          {"head_oid", std::string("ignored")},
          {"base_oid", std::string("abc")},
          {"created_at", std::string("2024-05-01T10:00:00Z")},
          {"created_by_user_id", std::string("u1")},
          {"created_by_display_name", nullptr}};
}

TEST(CheckpointRowTest, FromRowReadsByNameWithNullRules) {
  auto cols = full_columns();
  std::rotate(cols.begin(), cols.begin() + 4, cols.end());  // position does not matter
  CheckpointRow r = CheckpointRow::from_row(row_of(cols));
  EXPECT_EQ(r.id, "cp1");
  EXPECT_EQ(r.parent_checkpoint_id, std::optional<std::string>("cp0"));
  EXPECT_EQ(r.title, std::optional<std::string>(""));  // empty stays present
  EXPECT_EQ(r.description, std::optional<std::string>("d"));
  EXPECT_EQ(r.manifest_path, "/m/cp1.json");
  EXPECT_EQ(r.base_oid, std::optional<std::string>("abc"));
  EXPECT_EQ(r.created_by_user_id, std::optional<std::string>("u1"));
  EXPECT_EQ(r.created_by_display_name, std::nullopt);

  auto nulls = full_columns();
  for (auto& [n, v] : nulls) v = nullptr;
  CheckpointRow empty = CheckpointRow::from_row(row_of(nulls));
  EXPECT_EQ(empty.id, "");
  EXPECT_EQ(empty.kind, "");
  EXPECT_EQ(empty.manifest_path, "");
  EXPECT_EQ(empty.created_at, "");
  EXPECT_EQ(empty.parent_checkpoint_id, std::nullopt);
  EXPECT_EQ(empty.title, std::nullopt);
}

TEST(CheckpointRowTest, FromRowFailures) {
  struct Case {
    const char* name;
    std::string column;
    std::optional<db::SqlValue> value;  // nullopt: the column is left out
    std::string expected;
  };
  const Case cases[] = {
      {"missing column", "created_by_display_name", std::nullopt,
       "no column found for name: created_by_display_name"},
      {"integer title", "title", db::SqlValue(int64_t{7}),
       "error occurred while decoding column \"title\": mismatched types; expected TEXT, got INTEGER"},
      {"blob id", "id", db::SqlValue(db::Blob{1, 2}),
       "error occurred while decoding column \"id\": mismatched types; expected TEXT, got BLOB"},
      {"real created_at", "created_at", db::SqlValue(1.5),
       "error occurred while decoding column \"created_at\": mismatched types; expected TEXT, got REAL"},
      {"text that is not UTF-8", "kind", db::SqlValue(std::string("ma\xffn")),
       "error occurred while decoding column \"kind\": invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    auto cols = full_columns();
    for (auto it = cols.begin(); it != cols.end(); ++it) {
      if (it->first != c.column) continue;
      if (c.value) it->second = *c.value;
      else cols.erase(it);
      break;
    }
    try {
      CheckpointRow::from_row(row_of(cols));
      ADD_FAILURE() << c.name;
    } catch (const db::SqlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(CheckpointRowTest, TheQueriesSplitRealFromWorkInProgressByCreationTime) {
  LegacyFixture fx;
  fx.add_session("s1");
  fx.add_session("s2");
  fx.add_checkpoint("c2", "s1", {{"created_at", std::string("2024-01-03T00:00:00Z")}});
  fx.add_checkpoint("w1", "s1", {{"kind", std::string("wip")}, {"created_at", std::string("2024-01-02T00:00:00Z")}});
  fx.add_checkpoint("c1", "s1", {{"kind", std::string("publish")}, {"created_at", std::string("2024-01-01T00:00:00Z")}});
  fx.add_checkpoint("a1", "s1",
                    {{"kind", std::string("auto_update")}, {"created_at", std::string("2024-01-00T00:00:00Z")}});
  fx.add_checkpoint("x1", "s2");
  EXPECT_EQ(ids(load_real_checkpoints(*fx.db, "s1")), "c1,c2");
  EXPECT_EQ(ids(load_wip_checkpoints(*fx.db, "s1")), "a1,w1");
  EXPECT_EQ(load_real_checkpoints(*fx.db, "s1")[0].kind, "publish");
  EXPECT_TRUE(load_real_checkpoints(*fx.db, "none").empty());
}

}  // namespace
}  // namespace vornelith::migrate
