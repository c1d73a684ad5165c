// The project document: YAML (.vorn/project.yaml) or JSON text (the command interface, records
// also as arrays of their values) that reads is written back as YAML and as JSON, each reading
// back equal; normalising twice changes nothing more than normalising once.

#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "project_config/project_config.hpp"

using namespace vornelith;
using project_config::ProjectConfig;

namespace {

void check_round_trips(ProjectConfig config) {
  // Read and never written.
  if (config.git) config.git->branch_prefix.reset();

  const std::string yaml_text = project_config::to_yaml(config);
  ProjectConfig from_yaml;
  try {
    from_yaml = project_config::parse_project_config_yaml(yaml_text);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the written document does not read back", yaml_text + "\n" + e.what());
  }
  FUZZ_CHECK(from_yaml == config, yaml_text + "\n" + codec::dump(project_config::to_json(from_yaml)));

  const std::string json = codec::dump(project_config::to_json(config));
  ProjectConfig from_json;
  try {
    from_json = project_config::project_config_from_json(*codec::parse_json(json).root);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the JSON form does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(from_json == config, json + "\n" + codec::dump(project_config::to_json(from_json)));

  const ProjectConfig normal = config.normalized();
  FUZZ_CHECK(normal.normalized() == normal, codec::dump(project_config::to_json(normal)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_round_trips(project_config::parse_project_config_yaml(text));
  } catch (const codec::DecodeError&) {
  }
  try {
    codec::Document doc = codec::parse_json(text);
    check_round_trips(project_config::project_config_from_json(*doc.root));
  } catch (const codec::DecodeError&) {
  }
  return 0;
}
