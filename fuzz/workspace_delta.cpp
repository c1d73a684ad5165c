// The workspace delta reader: any text either fails with its "Failed to deserialize delta" error
// or gives a delta (syntax-tree operations included) whose JSON form reads back to the same
// delta (compared by that form, which is canonical).

#include <string_view>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "environment/workspace.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace ws = vornelith::environment::workspace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ws::WorkspaceDelta delta;
  try {
    delta = ws::parse_delta(text);
  } catch (const Error& e) {
    FUZZ_CHECK(e.code() == Error::Code::Internal && e.message().starts_with("Failed to deserialize delta: "),
               e.what());
    return 0;
  }
  for (const auto& op : delta.operations) (void)op.path();
  const std::string written = ws::delta_to_json(delta);
  ws::WorkspaceDelta back;
  try {
    back = ws::parse_delta(written);
  } catch (const Error& e) {
    fuzz::fail(__FILE__, __LINE__, "the written delta does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(back.operations.size() == delta.operations.size(), written);
  const std::string again = ws::delta_to_json(back);
  FUZZ_CHECK(again == written, written + "\n" + again);
  return 0;
}
