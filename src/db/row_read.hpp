#pragma once
// Lenient column reads for row records, on top of the strict Row::get: rows written by older
// versions may hold NULL where a record keeps a plain value, and tables from before a migration
// may lack a later column. A value of another storage class still fails, as with Row::get.

#include <optional>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace vornelith::db {

// NULL reads as the type's empty value ("", false, 0).
template <class T>
T get_or_empty(const Row& row, std::string_view column) {
  if constexpr (detail::IsOptional<T>::value) {
    return row.get<T>(column);
  } else {
    return row.get<std::optional<T>>(column).value_or(T{});
  }
}

// As get_or_empty, and a missing column reads as the empty value too (absent for an optional).
template <class T>
T get_if_column(const Row& row, std::string_view column) {
  if (!row.has(column)) return T{};
  return get_or_empty<T>(row, column);
}

// Every row turned into a record by `from_row`, in order.
template <class T, class F>
std::vector<T> map_rows(const std::vector<Row>& rows, F&& from_row) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(from_row(r));
  return out;
}

}  // namespace vornelith::db
