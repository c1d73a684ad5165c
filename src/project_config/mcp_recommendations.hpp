#pragma once
// Tool servers that a project recommends to everyone who works on it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::project_config {

struct McpEnvMapping {
  std::string name;   // the environment variable
  std::string value;  // may be empty

  bool operator==(const McpEnvMapping&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "McpEnvMapping";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &McpEnvMapping::name), field("value", &McpEnvMapping::value));
  }
};

struct McpServerRecommendation {
  std::string registry_name;  // identifies the recommendation
  std::string title;
  std::string transport_type;  // "stdio", "streamable-http", or any other text
  std::vector<McpEnvMapping> env_mappings;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;  // set but empty is kept and written
  std::optional<std::string> url;

  bool operator==(const McpServerRecommendation&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "McpServerRecommendation";
  static constexpr auto fields() {
    using codec::field;
    using R = McpServerRecommendation;
    return codec::field_list(field("registry_name", &R::registry_name), field("title", &R::title),
                           field("transport_type", &R::transport_type),
                           field("env_mappings", &R::env_mappings, codec::kDefault | codec::kSkipEmpty),
                           field("command", &R::command, codec::kSkipNone), field("args", &R::args, codec::kSkipNone),
                           field("url", &R::url, codec::kSkipNone));
  }
};

}  // namespace vornelith::project_config
