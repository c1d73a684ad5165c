// The strict JSON reader: any text either fails with a DecodeError or gives a tree that is
// written and read back the same, compact and indented; every node has a position, and the
// lenient reading of theme files agrees with the strict one wherever that one succeeds.

#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
using vornelith::codec::Json;

namespace {

void check_positions(const codec::Document& doc, const Json& node) {
  FUZZ_CHECK(doc.positions.count(&node) == 1, "a node without a position");
  if (node.is_structured())
    for (const auto& child : node) check_positions(doc, child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  codec::Document lenient;
  bool lenient_ok = true;
  try {
    lenient = codec::parse_json(text, {.last_duplicate_wins = true});
  } catch (const codec::DecodeError&) {
    lenient_ok = false;
  }

  codec::Document doc;
  try {
    doc = codec::parse_json(text);
  } catch (const codec::DecodeError& e) {
    // The one difference between the readings is a repeated key.
    if (lenient_ok) FUZZ_CHECK(std::string_view(e.what()).starts_with("duplicate field"), e.what());
    return 0;
  }
  FUZZ_CHECK(lenient_ok, "the lenient reading refused what the strict one took");
  FUZZ_CHECK(fuzz::same_tree(*doc.root, *lenient.root), fuzz::show(*doc.root) + "\n" + fuzz::show(*lenient.root));
  check_positions(doc, *doc.root);

  for (const std::string& written : {codec::dump(*doc.root), codec::dump_pretty(*doc.root)}) {
    codec::Document back;
    try {
      back = codec::parse_json(written);
    } catch (const codec::DecodeError& e) {
      fuzz::fail(__FILE__, __LINE__, "written JSON does not read back", written + "\n" + e.what());
    }
    FUZZ_CHECK(fuzz::same_tree(*doc.root, *back.root), written + "\n" + fuzz::show(*back.root));
  }
  return 0;
}
