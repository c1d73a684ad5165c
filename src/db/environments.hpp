#pragma once
// Environments: named places of a project in which sessions run, each with a unique domain prefix
// and a port of 10000..19999 reserved at creation.
//
// Every operation throws the shared Error: "database" for any failure of the SQL layer (a refused
// insert or delete included), "not_found" ("Environment not found: <id>") where named below, and
// "internal" ("No available ports in range") when every environment port is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"

namespace vornelith::db {

struct Environment {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<std::string> worktree_path;
  std::optional<std::string> worktree_branch;
  std::optional<std::string> docker_container_id;
  std::string domain_prefix;             // eight of a-z0-9, unique
  std::optional<int32_t> assigned_port;  // unique; rows from before the column have none
  std::optional<std::string> env_vars;
  std::string status;  // "inactive" when created
  std::string created_at;
  std::string updated_at;

  bool operator==(const Environment&) const = default;
  static constexpr std::string_view kRecordName = "Environment";
  static constexpr auto fields() {
    using codec::field;
    using E = Environment;
    return codec::field_list(field("id", &E::id), field("project_id", &E::project_id), field("name", &E::name),
                           field("worktree_path", &E::worktree_path), field("worktree_branch", &E::worktree_branch),
                           field("docker_container_id", &E::docker_container_id),
                           field("domain_prefix", &E::domain_prefix), field("assigned_port", &E::assigned_port),
                           field("env_vars", &E::env_vars), field("status", &E::status),
                           field("created_at", &E::created_at), field("updated_at", &E::updated_at));
  }
};

struct CreateEnvironment {
  std::string project_id;
  std::string name;
  std::optional<std::string> worktree_path{};
  std::optional<std::string> worktree_branch{};
  std::optional<std::string> docker_container_id{};
  std::optional<std::string> env_vars{};

  static constexpr std::string_view kRecordName = "CreateEnvironment";
  static constexpr auto fields() {
    using codec::field;
    using C = CreateEnvironment;
    return codec::field_list(field("project_id", &C::project_id), field("name", &C::name),
                           field("worktree_path", &C::worktree_path), field("worktree_branch", &C::worktree_branch),
                           field("docker_container_id", &C::docker_container_id), field("env_vars", &C::env_vars));
  }
};

// A partial update: an absent (or null) key keeps the stored value.
struct UpdateEnvironment {
  std::optional<std::string> name{};
  std::optional<std::string> worktree_path{};
  std::optional<std::string> worktree_branch{};
  std::optional<std::string> docker_container_id{};
  std::optional<std::string> env_vars{};
  std::optional<std::string> status{};

  static constexpr std::string_view kRecordName = "UpdateEnvironment";
  static constexpr auto fields() {
    using codec::field;
    using U = UpdateEnvironment;
    return codec::field_list(field("name", &U::name), field("worktree_path", &U::worktree_path),
                           field("worktree_branch", &U::worktree_branch),
                           field("docker_container_id", &U::docker_container_id), field("env_vars", &U::env_vars),
                           field("status", &U::status));
  }
};

// Not found: "Environment not found: <id>".
Environment get_environment(const Database& db, std::string_view id);
// The project's environments, or every one without a project id; ordered by name (byte order).
std::vector<Environment> list_environments(const Database& db, std::optional<std::string_view> project_id);
// A new row with a fresh domain prefix, the lowest free port of 10000..19999 and status
// "inactive". The port is chosen and stored in one step under the write lock, so two creations
// at once never pick the same one.
Environment create_environment(const Database& db, const CreateEnvironment& input);
// Merges the given keys into the stored row under the write lock; updated_at becomes now.
Environment update_environment(const Database& db, std::string_view id, const UpdateEnvironment& input);
// Not found: "Environment not found: <id>". A session row that still names it refuses the delete.
void delete_environment(const Database& db, std::string_view id);

}  // namespace vornelith::db
