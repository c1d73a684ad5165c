#pragma once
// Describes a database's schema and contents as text, for comparing files after migrations.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/database.hpp"

namespace vornelith::db::testing {

// "name TYPE[ NOT NULL][ DEFAULT x][ PK]" per column in table order, then sorted
// "FK col -> table(col)[ ON DELETE x]" and "UNIQUE(cols)" (any unique index over plain columns).
inline std::vector<std::string> describe_table(const Database& db, const std::string& table) {
  // Columns keep their position in the table, which is part of the schema, while constraints have
  // no meaningful order and are sorted apart before being appended.
  std::vector<std::string> columns, constraints;
  for (const Row& c : db.query("SELECT * FROM pragma_table_info(?1) ORDER BY cid", table)) {
    std::string line = c.get<std::string>("name") + " " + c.get<std::string>("type");
    if (c.get<int64_t>("notnull")) line += " NOT NULL";
    // The default is the expression text as the schema spells it, so a text default appears with
    // its quotes; null means no DEFAULT clause.
    if (auto d = c.get<std::optional<std::string>>("dflt_value")) line += " DEFAULT " + *d;
    // pk is the column's 1-based position within the primary key and 0 outside it, so each column
    // of a composite key is marked.
    if (c.get<int64_t>("pk")) line += " PK";
    columns.push_back(line);
  }
  for (const Row& f : db.query("SELECT * FROM pragma_foreign_key_list(?1)", table)) {
    // The target column is null when REFERENCES names only the table, hence the "?".
    std::string line = fmt::format("FK {} -> {}({})", f.get<std::string>("from"), f.get<std::string>("table"),
                                   f.get<std::optional<std::string>>("to").value_or("?"));
    auto on_delete = f.get<std::string>("on_delete");
    if (on_delete != "NO ACTION") line += " ON DELETE " + on_delete;
    constraints.push_back(line);
  }
  for (const Row& i : db.query("SELECT * FROM pragma_index_list(?1)", table)) {
    // A partial index is unique over some rows only, and the primary key is already shown as PK on
    // its columns.
    if (!i.get<int64_t>("unique") || i.get<int64_t>("partial") || i.get<std::string>("origin") == "pk") continue;
    std::vector<std::string> keys;
    bool plain = true;
    for (const Row& k : db.query("SELECT * FROM pragma_index_info(?1) ORDER BY seqno", i.get<std::string>("name"))) {
      auto name = k.get<std::optional<std::string>>("name");
      // An expression key has no name. One such key drops the whole index, since listing the rest
      // would claim a stricter rule: an index on (a, lower(b)) must not read as UNIQUE(a).
      if (!name) plain = false;
      else keys.push_back(*name);
    }
    if (plain) constraints.push_back("UNIQUE(" + fmt::format("{}", fmt::join(keys, ", ")) + ")");
  }
  std::sort(constraints.begin(), constraints.end());
  columns.insert(columns.end(), constraints.begin(), constraints.end());
  return columns;
}

inline std::vector<std::string> table_names(const Database& db) {
  std::vector<std::string> names;
  // There is no name filter, so SQLite's own tables, such as sqlite_sequence, are listed when
  // present.
  for (const Row& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names.push_back(r.get<std::string>("name"));
  return names;
}

// Named indexes (the automatic ones of constraints left out): name -> "table: keys[ UNIQUE][ PARTIAL]",
// keys in order with " DESC" and "<expr>" where they apply.
inline std::map<std::string, std::string> named_indexes(const Database& db) {
  std::map<std::string, std::string> out;
  for (const auto& table : table_names(db)) {
    for (const Row& i : db.query("SELECT * FROM pragma_index_list(?1)", table)) {
      // Origin "c" means a CREATE INDEX statement; "u" and "pk" come from constraints.
      if (i.get<std::string>("origin") != "c") continue;
      auto name = i.get<std::string>("name");
      std::vector<std::string> keys;
      // index_xinfo reports the direction, which index_info lacks, but also lists auxiliary
      // columns such as the rowid; key = 1 leaves those out.
      for (const Row& k : db.query("SELECT * FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", name)) {
        std::string key = k.get<std::optional<std::string>>("name").value_or("<expr>");
        if (k.get<int64_t>("desc")) key += " DESC";
        keys.push_back(key);
      }
      std::string line = table + ": " + fmt::format("{}", fmt::join(keys, ", "));
      if (i.get<int64_t>("unique")) line += " UNIQUE";
      if (i.get<int64_t>("partial")) line += " PARTIAL";
      out[name] = line;
    }
  }
  return out;
}

// Every schema statement and every row of every table, as one text.
inline std::string dump(const Database& db) {
  std::string out;
  // Automatic indexes have a null sql and print as an empty statement.
  for (const Row& r : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out += fmt::format("{} {}: {}\n", r.get<std::string>("type"), r.get<std::string>("name"),
                       r.get<std::optional<std::string>>("sql").value_or(""));
  for (const auto& table : table_names(db)) {
    // Ordering by rowid makes the row order repeatable and requires that each table has one, so a
    // WITHOUT ROWID table would make this query fail.
    for (const Row& r : db.query(fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", table))) {
      out += table + ":";
      for (const auto& col : r.columns()) {
        const SqlValue& v = r.value(col);
        out += " " + col + "=";
        // The form shows the stored type: text 7 prints as '7' and integer 7 as 7. Doubles get six
        // decimals, so 2.5 becomes 2.500000, and a blob is represented by its length alone.
        if (auto* s = std::get_if<std::string>(&v)) out += "'" + *s + "'";
        else if (auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
        else if (auto* d = std::get_if<double>(&v)) out += std::to_string(*d);
        else if (auto* b = std::get_if<Blob>(&v)) out += "blob" + std::to_string(b->size());
        else out += "NULL";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace vornelith::db::testing
