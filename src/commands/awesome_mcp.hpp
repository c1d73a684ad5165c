#pragma once
// The curated catalogue of public tool servers: the community list's README parsed into sections
// and entries with their badges (cached for a day), and one server's documentation with the launch
// configurations found in its code blocks (cached for an hour per address).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "common/codec.hpp"

namespace vornelith::commands::awesome_mcp {

struct AwesomeMcpEntry {
  std::string name;
  std::string repo_url;
  std::string description;
  std::optional<std::string> language;
  std::vector<std::string> scope;
  std::vector<std::string> platforms;
  bool official = false;
  std::optional<std::string> source_url;

  static constexpr std::string_view kRecordName = "AwesomeMcpEntry";
  static constexpr auto fields() {
    using codec::field;
    using E = AwesomeMcpEntry;
    return codec::field_list(field("name", &E::name), field("repoUrl", &E::repo_url),
                           field("description", &E::description), field("language", &E::language),
                           field("scope", &E::scope), field("platforms", &E::platforms),
                           field("official", &E::official), field("sourceUrl", &E::source_url));
  }
};

struct AwesomeMcpCategory {
  std::string id;
  std::string name;
  std::string emoji;
  std::vector<AwesomeMcpEntry> servers;

  static constexpr std::string_view kRecordName = "AwesomeMcpCategory";
  static constexpr auto fields() {
    using codec::field;
    using C = AwesomeMcpCategory;
    return codec::field_list(field("id", &C::id), field("name", &C::name), field("emoji", &C::emoji),
                           field("servers", &C::servers));
  }
};

struct DetectedInstallConfig {
  std::string label;
  std::string transport = "stdio";
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> url;
  std::vector<std::string> env_hints;

  bool operator==(const DetectedInstallConfig&) const = default;
  static constexpr std::string_view kRecordName = "DetectedInstallConfig";
  static constexpr auto fields() {
    using codec::field;
    using D = DetectedInstallConfig;
    return codec::field_list(field("label", &D::label), field("transport", &D::transport),
                           field("command", &D::command), field("args", &D::args), field("url", &D::url),
                           field("envHints", &D::env_hints));
  }
};

// The outside addresses; tests aim them at loopback fakes.
struct CatalogueEndpoints {
  std::string list_readme = "https://raw.githubusercontent.com/punkpeye/awesome-mcp-servers/main/README.md";
  std::string github_raw = "https://raw.githubusercontent.com";
  std::string github_web_host = "github.com";
};
CatalogueEndpoints catalogue_endpoints();
void set_catalogue_endpoints(CatalogueEndpoints endpoints);

std::vector<AwesomeMcpCategory> parse_awesome_list(std::string_view markdown);
// Owner and repository of "https://<web host>/owner/repo[/...]"; nothing for any other address.
std::optional<std::pair<std::string_view, std::string_view>> parse_github_repo(std::string_view url);
bool is_safe_url(std::string_view url);
std::vector<DetectedInstallConfig> detect_install_configs(std::string_view markdown);
std::vector<DetectedInstallConfig> find_mcp_configs_in_value(const codec::Json& value);
// The elements that run or load anything cut out of a page, before it is read as Markdown.
std::string strip_active_html(std::string_view html);

void register_awesome_mcp_commands(CommandTable& table);

}  // namespace vornelith::commands::awesome_mcp
