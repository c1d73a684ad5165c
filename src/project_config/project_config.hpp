#pragma once
// The project document `.vorn/project.yaml`: what the owners of a repository want every user of
// the system to share. One record, read and written as YAML on disk and on the configuration
// branch, and as JSON across the command interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "project_config/commands_and_patterns.hpp"
#include "project_config/git_config.hpp"
#include "project_config/issue_tracker_config.hpp"
#include "project_config/mcp_recommendations.hpp"

namespace vornelith::project_config {

inline constexpr std::string_view kConfigDirName = ".vorn";
inline constexpr std::string_view kConfigFileName = "project.yaml";
inline constexpr std::string_view kConfigPath = ".vorn/project.yaml";
inline constexpr std::string_view kConfigBranch = "vornelith/config";
inline constexpr std::string_view kConfigRef = "refs/heads/vornelith/config";

struct ProjectConfig {
  uint32_t version = 1;  // format version, kept as read
  bool web_app = false;  // sessions get a port and a local development domain
  std::vector<ProjectConfigCommand> commands;
  std::vector<ProjectConfigCopyPattern> copy_patterns;
  std::optional<ProjectGitConfig> git;
  std::optional<IssueTrackerConfig> issue_tracker;
  std::vector<McpServerRecommendation> mcp_servers;

  // Stands in for a repository without a document: version 1 and the one copy pattern ".env".
  static ProjectConfig default_document();
  // The git section with its effective branch profiles and without `branch_prefix`; the rest as is.
  ProjectConfig normalized() const;

  bool operator==(const ProjectConfig&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ProjectConfig";
  static constexpr auto fields() {
    using codec::field;
    using P = ProjectConfig;
    return codec::field_list(field("version", &P::version, codec::kDefault), field("web_app", &P::web_app, codec::kDefault),
                           field("commands", &P::commands, codec::kDefault),
                           field("copy_patterns", &P::copy_patterns, codec::kDefault),
                           field("git", &P::git, codec::kSkipNone),
                           field("issue_tracker", &P::issue_tracker, codec::kSkipNone),
                           field("mcp_servers", &P::mcp_servers, codec::kDefault | codec::kSkipEmpty));
  }
};

// The YAML form: one document with a mapping at its root (a lone "---" reads as every key absent).
// Throws codec::DecodeError with the reader's message and position.
ProjectConfig parse_project_config_yaml(std::string_view text);
std::string to_yaml(const ProjectConfig& config);

// The JSON form of the command interface (records may also come as arrays of their values).
// Throws codec::DecodeError.
ProjectConfig project_config_from_json(const codec::Json& value);
codec::Json to_json(const ProjectConfig& config);

}  // namespace vornelith::project_config
