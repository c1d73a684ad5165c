// The YAML reader and writer: any text either fails with a DecodeError or gives a tree that the
// writer turns into YAML reading back as the same tree (and as the same text where it was text);
// a record read from the document is written and read back to the same record.

#include <string_view>

#include "common/codec.hpp"
#include "common/yaml.hpp"
#include "every_kind.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::YamlDocument doc;
  try {
    doc = yaml::parse(text);
  } catch (const codec::DecodeError&) {
    return 0;
  }
  const codec::Json& root = *doc.root;

  const std::string written = yaml::emit(root);
  yaml::YamlDocument back;
  try {
    back = yaml::parse(written);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "written YAML does not read back", fuzz::show(root) + "\n" + written + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(root, *back.root), fuzz::show(root) + "\n" + written + "\n" + fuzz::show(*back.root));

  // Text needing quotes is quoted, and reads as itself.
  if (root.is_string()) {
    const std::string& s = root.get_ref<const std::string&>();
    FUZZ_CHECK(!yaml::needs_quotes(s) || written.front() == '"', written);
  }

  if (doc.has_document) {
    fuzz::EveryKind record;
    try {
      record = yaml::decode_document<fuzz::EveryKind>(doc);
    } catch (const codec::DecodeError&) {
      return 0;
    }
    record.legacy.clear();
    const codec::Json encoded = codec::encode(record);
    const std::string record_text = yaml::emit(encoded);
    fuzz::EveryKind again;
    try {
      again = yaml::decode_document<fuzz::EveryKind>(yaml::parse(record_text));
    } catch (const codec::DecodeError& e) {
      fuzz::fail(__FILE__, __LINE__, "written record does not read back", record_text + "\n" + e.what());
    }
    FUZZ_CHECK(fuzz::same_tree(codec::encode(again), encoded), record_text + "\n" + codec::to_json_text(again));

    // Its JSON form reads back too; the same record wherever JSON can carry its values.
    const std::string json = codec::dump(encoded);
    try {
      again = codec::from_json_text<fuzz::EveryKind>(json);
    } catch (const codec::DecodeError& e) {
      fuzz::fail(__FILE__, __LINE__, "written JSON does not read back", json + "\n" + e.what());
    }
    if (!fuzz::has_non_finite(encoded))
      FUZZ_CHECK(fuzz::same_tree(codec::encode(again), encoded), json + "\n" + codec::to_json_text(again));
  }
  return 0;
}
