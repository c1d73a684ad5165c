#pragma once
// Provider accounts (`forge_tokens`): credentials for outside forges and issue trackers, and the
// projects' links to them. The token, refresh token and password columns hold the vault's
// protected form; records carry the plain values, and no credential reaches a log or an error.
//
// Each write is one statement under the write lock. A missing row is no failure. Failures of the
// SQL layer (and a stored credential that cannot be revealed) throw the database Error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/project_entities.hpp"

namespace vornelith::db {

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

std::optional<ForgeTokenRow> get_forge_token(const Database& db, std::string_view id);
// Ordered by host name, then label.
std::vector<ForgeTokenRow> list_forge_tokens(const Database& db);
// Exactly this host name (case counts); unlabelled accounts first, then by label.
std::vector<ForgeTokenRow> get_forge_tokens_for_hostname(const Database& db, std::string_view hostname);
// storage_provider_id NULL, both times now. An id already stored fails.
void create_forge_token(const Database& db, const NewForgeToken& token);
// Writes the given columns and updated_at; a call with nothing given still sets updated_at.
void update_forge_token(const Database& db, std::string_view id, const ForgeTokenUpdate& update);
// Projects that name the account keep their link.
void delete_forge_token(const Database& db, std::string_view id);
// The projects whose forge (issue tracker) account is this one, in no particular order.
std::vector<Project> projects_using_forge_token(const Database& db, std::string_view token_id);
std::vector<Project> projects_using_issue_tracker_token(const Database& db, std::string_view token_id);
// Set the project's link and its updated_at; the issue tracker link is cleared without an id.
void update_project_forge_token(const Database& db, std::string_view project_id, std::string_view token_id);
void update_project_issue_tracker_token(const Database& db, std::string_view project_id,
                                        const std::optional<std::string>& token_id);

}  // namespace vornelith::db
