#include "project_config/project_config.hpp"

#include "common/yaml.hpp"

namespace vornelith::project_config {

ProjectConfig ProjectConfig::default_document() {
  ProjectConfig config;
  config.copy_patterns.push_back({".env", false});
  return config;
}

ProjectConfig ProjectConfig::normalized() const {
  ProjectConfig out = *this;
  if (out.git) {
    out.git->branch_strategies = out.git->effective_branch_strategies();
    out.git->branch_prefix.reset();
  }
  return out;
}

ProjectConfig parse_project_config_yaml(std::string_view text) {
  yaml::YamlDocument doc = yaml::parse(text);
  if (!doc.has_document) throw codec::DecodeError("EOF while parsing a value");
  // The YAML reading keeps texts as written (a plain 2 is the text "2") and reads a key with
  // nothing after it as an empty list or record.
  try {
    return yaml::decode_document<ProjectConfig>(doc);
  } catch (const codec::DecodeError& e) {
    throw codec::DecodeError(e.with_path());  // names the key that failed
  }
}

std::string to_yaml(const ProjectConfig& config) { return yaml::emit(codec::encode(config)); }

ProjectConfig project_config_from_json(const codec::Json& value) {
  codec::ScalarTextScope json(nullptr);
  try {
    return codec::decode<ProjectConfig>(value);
  } catch (const codec::DecodeError& e) {
    throw codec::DecodeError(e.with_path());
  }
}

codec::Json to_json(const ProjectConfig& config) { return codec::encode(config); }

}  // namespace vornelith::project_config
