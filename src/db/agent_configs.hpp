#pragma once
// Agent configuration rows: one agent program that sessions can run, at most one per agent type.
//
// Every operation throws the shared Error: "database" for any failure of the SQL layer (a row that
// does not decode, or an agent type another configuration already has, included), "not_found"
// ("Agent config not found: <id>") where named below.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"

namespace vornelith::db {

struct AgentConfig {
  std::string id;
  std::string name;
  std::string agent_type;  // "claude-code", "codex", "opencode", "gemini-cli"; any text is stored
  std::string executable_path;
  std::optional<std::string> args;  // compact JSON array of strings; fixed at creation
  std::optional<std::string> default_env;
  std::optional<std::string> capabilities;
  std::optional<std::string> color;           // a CSS colour
  std::optional<std::string> display_letter;  // the short mark shown in the colour
  bool auto_approve_tools = false;            // tool-server calls run without asking
  std::string created_at;
  std::string updated_at;

  bool operator==(const AgentConfig&) const = default;
  static constexpr std::string_view kRecordName = "AgentConfig";
  static constexpr auto fields() {
    using codec::field;
    using A = AgentConfig;
    return codec::field_list(field("id", &A::id), field("name", &A::name), field("agent_type", &A::agent_type),
                           field("executable_path", &A::executable_path), field("args", &A::args),
                           field("default_env", &A::default_env), field("capabilities", &A::capabilities),
                           field("color", &A::color), field("display_letter", &A::display_letter),
                           field("auto_approve_tools", &A::auto_approve_tools), field("created_at", &A::created_at),
                           field("updated_at", &A::updated_at));
  }
};

struct CreateAgentConfig {
  std::string name;
  std::string agent_type;
  std::string executable_path;
  std::optional<std::vector<std::string>> args{};
  std::optional<std::string> default_env{};
  std::optional<std::string> capabilities{};
  std::optional<std::string> color{};
  std::optional<std::string> display_letter{};

  static constexpr std::string_view kRecordName = "CreateAgentConfig";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using C = CreateAgentConfig;
    return codec::field_list(field("name", &C::name), field("agent_type", &C::agent_type),
                           field("executable_path", &C::executable_path), field("args", &C::args),
                           field("default_env", &C::default_env), field("capabilities", &C::capabilities),
                           field("color", &C::color), field("display_letter", &C::display_letter));
  }
};

// A partial update: an absent (or null) key keeps the stored value; `args` cannot be changed.
struct UpdateAgentConfig {
  std::optional<std::string> name{};
  std::optional<std::string> agent_type{};
  std::optional<std::string> executable_path{};
  std::optional<std::string> default_env{};
  std::optional<std::string> capabilities{};
  std::optional<std::string> color{};
  std::optional<std::string> display_letter{};
  std::optional<bool> auto_approve_tools{};

  static constexpr std::string_view kRecordName = "UpdateAgentConfig";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using U = UpdateAgentConfig;
    return codec::field_list(field("name", &U::name), field("agent_type", &U::agent_type),
                           field("executable_path", &U::executable_path), field("default_env", &U::default_env),
                           field("capabilities", &U::capabilities), field("color", &U::color),
                           field("display_letter", &U::display_letter),
                           field("auto_approve_tools", &U::auto_approve_tools));
  }
};

// Not found: "Agent config not found: <id>".
AgentConfig get_agent_config(const Database& db, std::string_view id);
// Every configuration, ordered by name (byte order).
std::vector<AgentConfig> list_agent_configs(const Database& db);
// The configuration of the input's agent type: the stored one, unchanged, when there is one; else
// a new row (auto_approve_tools false). Look-up and insert are one step under the write lock.
AgentConfig create_agent_config(const Database& db, const CreateAgentConfig& input);
// Merges the given keys into the stored row under the write lock; updated_at becomes now.
AgentConfig update_agent_config(const Database& db, std::string_view id, const UpdateAgentConfig& input);
// Removes the row with this id; false when there was none.
bool delete_agent_config(const Database& db, std::string_view id);

}  // namespace vornelith::db
