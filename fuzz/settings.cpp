// The settings document: text that loads (YAML, as config.yaml holds it) is written back as the
// settings file and read back equal, with the web remote password protected on the way; its JSON
// form (what the interface gets and sends back) reads back equal; the load-time clean-ups, once
// made, find nothing more to do.

#include <memory>
#include <string_view>

#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "fuzz_support.hpp"
#include "settings/config_file.hpp"

using namespace vornelith;
using settings::AppConfig;

namespace {

fuzz::ScratchDir& scratch() {
  static fuzz::ScratchDir dir("settings");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  secrets::set_default_vault(std::make_shared<secrets::Vault>(scratch().path() / secrets::kKeyFileName));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AppConfig config;
  try {
    config = settings::config_from_yaml(text);
  } catch (const codec::DecodeError&) {
    return 0;
  }
  settings::remove_legacy_sandbox_entries(config);
  settings::move_legacy_code_font(config);
  FUZZ_CHECK(!settings::remove_legacy_sandbox_entries(config), codec::to_json_text(config));
  FUZZ_CHECK(!settings::move_legacy_code_font(config), codec::to_json_text(config));

  const std::string file = settings::config_to_yaml(config);
  AppConfig from_file;
  try {
    from_file = settings::config_from_yaml(file);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the written settings file does not load", file + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(from_file), codec::encode(config)),
             file + "\n" + codec::to_json_text(from_file));

  const std::string json = codec::to_json_text(config);
  AppConfig from_json;
  try {
    from_json = codec::decode_document<AppConfig>(codec::parse_json(json));
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the JSON form does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(from_json == config, json + "\n" + codec::to_json_text(from_json));
  return 0;
}
