// The argument records of the agent tools that push, pull, read checks, issues, wikis and library
// sources: whatever JSON text arrives, a record that decodes encodes and reads back equal.

#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "mcp/check_tools.hpp"
#include "mcp/excavator_tools.hpp"
#include "mcp/git_workflow_tools.hpp"
#include "mcp/issue_tools.hpp"

using namespace vornelith;

namespace {

template <class Params>
void round_trip(const codec::Json& value) {
  Params params;
  try {
    params = codec::decode<Params>(value);
  } catch (const codec::DecodeError&) {
    return;
  }
  const codec::Json written = codec::encode(params);
  Params again;
  try {
    again = codec::decode<Params>(written);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "written record does not read back", codec::dump(written) + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(again), written), codec::dump(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  codec::Json value = codec::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  round_trip<mcp::git_workflow_tools::PushParams>(value);
  round_trip<mcp::git_workflow_tools::PullParams>(value);
  round_trip<mcp::check_tools::ListChecksParams>(value);
  round_trip<mcp::issue_tools::GetIssueDetailsParams>(value);
  round_trip<mcp::issue_tools::UpdateIssueParams>(value);
  round_trip<mcp::issue_tools::DeleteIssueAttachmentParams>(value);
  round_trip<mcp::issue_tools::WikiParams>(value);
  round_trip<mcp::inspection_tools::GetLibrarySourceParams>(value);
  return 0;
}
