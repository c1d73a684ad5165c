#include "db/credentials.hpp"

#include <exception>

#include "common/secrets.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "db/sqlite.hpp"

namespace vornelith::db {

std::string protect_credential(std::string_view column, const std::string& plain) {
  try {
    return secrets::default_vault()->protect(plain);
  } catch (const std::exception& e) {
    throw SqlError("failed to protect column " + std::string(column) + ": " + e.what());
  }
}

std::optional<std::string> protect_credential(std::string_view column, const std::optional<std::string>& plain) {
  if (!plain) return std::nullopt;
  return protect_credential(column, *plain);
}

namespace {

std::string reveal(std::string_view column, const std::string& stored) {
  if (!secrets::Vault::is_protected(stored)) return stored;
  try {
    return secrets::default_vault()->reveal(stored);
  } catch (const std::exception& e) {
    throw SqlError("failed to read column " + std::string(column) + ": " + e.what());
  }
}

}  // namespace

std::string reveal_credential(const Row& row, std::string_view column) {
  return reveal(column, row.get<std::string>(column));
}

std::optional<std::string> reveal_optional_credential(const Row& row, std::string_view column) {
  auto stored = row.get<std::optional<std::string>>(column);
  if (!stored) return std::nullopt;
  return reveal(column, *stored);
}

std::optional<SealedSetting> get_sealed_setting(const Database& db, std::string_view key) {
  std::optional<std::string> stored = get_setting(db, key);
  if (!stored) return std::nullopt;
  if (!secrets::Vault::is_protected(*stored)) return SealedSetting{std::move(*stored), false};
  try {
    return SealedSetting{secrets::default_vault()->reveal(*stored), true};
  } catch (const std::exception& e) {
    throw SqlError("failed to read setting " + std::string(key) + ": " + e.what());
  }
}

void set_sealed_setting(const Database& db, std::string_view key, const std::string& plain) {
  std::string sealed;
  try {
    sealed = secrets::default_vault()->protect(plain);
  } catch (const std::exception& e) {
    throw SqlError("failed to protect setting " + std::string(key) + ": " + e.what());
  }
  set_setting(db, key, sealed);
}

}  // namespace vornelith::db
