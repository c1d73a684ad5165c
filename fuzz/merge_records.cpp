// The records read back from the interface and from stored deltas: a resolution choice (object or
// array form) and a syntax-tree edit operation. Any text either fails with a DecodeError or gives
// a record whose JSON form reads back to the same record.
//
// Input: one byte choosing the record, then the JSON text.

#include <string_view>

#include "common/codec.hpp"
#include "workspace/merge_records.hpp"
#include "fuzz_support.hpp"
#include "semantic_diff/ast_ops.hpp"

using namespace vornelith;

namespace {

template <class T>
void round_trip(std::string_view text) {
  T record;
  try {
    record = codec::from_json_text<T>(text);
  } catch (const codec::DecodeError&) {
    return;
  }
  const std::string written = codec::to_json_text(record);
  T back;
  try {
    back = codec::from_json_text<T>(written);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the written record does not read back", written + "\n" + e.what());
  }
  const std::string again = codec::to_json_text(back);
  FUZZ_CHECK(again == written, written + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) round_trip<semantic_diff::AstEditOp>(text);
  else round_trip<workspace::FileResolutionChoice>(text);
  return 0;
}
