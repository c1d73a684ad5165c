#pragma once
// Provider accounts (`forge_tokens`): credentials for outside forges and issue trackers. The
// token, refresh token and password columns hold the vault's protected form; records carry the
// plain values. Operations are members of Database (database.hpp), defined in account_tokens.cpp.

#include <optional>
#include <string>

namespace vornelith::db {

class Row;

struct ForgeTokenRow {
  std::string id;
  std::string hostname;
  std::string forge_type;
  std::string token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
  std::optional<std::string> storage_provider_id;
  std::string created_at;
  std::string updated_at;

  // Reads by column name and reveals the credential columns (a legacy plain value reads as is).
  static ForgeTokenRow from_row(const Row& row);
};

struct NewForgeToken {
  std::string id;
  std::string hostname;
  std::string forge_type;
  std::string token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
};

// A change of an account: each given value replaces its column (an empty text included); absent
// ones leave their column as it is.
struct ForgeTokenUpdate {
  std::optional<std::string> token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
};

}  // namespace vornelith::db
