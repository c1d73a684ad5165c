// The record codec over JSON text: a record read from any text (object or array form) is written
// and read back to the same record, as JSON text and as YAML; a refusal is a DecodeError that
// names where it happened.

#include <string_view>

#include "common/codec.hpp"
#include "common/yaml.hpp"
#include "every_kind.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
using fuzz::EveryKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  EveryKind record;
  try {
    record = codec::from_json_text<EveryKind>(text);
  } catch (const codec::DecodeError&) {
    return 0;
  }
  // Read-only fields are never written.
  record.legacy.clear();
  const codec::Json written = codec::encode(record);

  const std::string json = codec::dump(written);
  EveryKind from_json;
  try {
    from_json = codec::from_json_text<EveryKind>(json);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "written JSON does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(from_json), written), json + "\n" + codec::to_json_text(from_json));

  const std::string yaml_text = yaml::emit(written);
  EveryKind from_yaml;
  try {
    from_yaml = yaml::decode_document<EveryKind>(yaml::parse(yaml_text));
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "written YAML does not read back", yaml_text + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(from_yaml), written), yaml_text + "\n" + codec::to_json_text(from_yaml));
  return 0;
}
