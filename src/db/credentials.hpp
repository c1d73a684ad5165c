#pragma once
// Credential columns at rest: written in the vault's protected form, read back in plain (a legacy
// plain value reads unchanged). Failures name the column, never the value.

#include <optional>
#include <string>
#include <string_view>

namespace vornelith::db {

class Row;
class Database;

std::string protect_credential(std::string_view column, const std::string& plain);
std::optional<std::string> protect_credential(std::string_view column, const std::optional<std::string>& plain);

std::string reveal_credential(const Row& row, std::string_view column);
std::optional<std::string> reveal_optional_credential(const Row& row, std::string_view column);

// ----- app_settings values kept sealed (key pairs, account credentials) -----

struct SealedSetting {
  std::string plain;
  // False for a value stored before it was sealed: the caller seals it in place.
  bool sealed = false;
};
// The key's value in plain; absent for no row. A damaged sealed value throws SqlError naming
// the key.
std::optional<SealedSetting> get_sealed_setting(const Database& db, std::string_view key);
// Stores the value sealed, replacing any earlier one.
void set_sealed_setting(const Database& db, std::string_view key, const std::string& plain);

}  // namespace vornelith::db
