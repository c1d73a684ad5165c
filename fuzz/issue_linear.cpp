// Linear answers read from any text (the first byte picks the reading): the GraphQL envelope,
// then its data as an issue or an issue page. Whatever decodes maps into the neutral records,
// which write and read back unchanged; a priority in the metadata is always a 64-bit integer text.

#include <charconv>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "issues/linear.hpp"

using namespace vornelith;
using namespace vornelith::issues;

namespace {

void check_detail(LinearIssue issue) {
  IssueDetail detail = std::move(issue).into_detail();
  if (auto it = detail.metadata.find("priority"); it != detail.metadata.end()) {
    FUZZ_CHECK(it->second.is_string(), codec::dump(it->second));
    const std::string& text = it->second.get_ref<const std::string&>();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size(), text);
  }
  FUZZ_CHECK(detail.attachments.empty(), detail.id);
  fuzz::check_reads_back(detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  LinearEnvelope envelope;
  try {
    envelope = read_linear_envelope(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (envelope.data && envelope.data->is_object()) FUZZ_CHECK(!envelope.data->empty(), std::string(text));
  if (!envelope.data) return 0;
  try {
    switch (data[0] % 3) {
      case 0: check_detail(codec::decode<LinearIssueData>(*envelope.data).issue); break;
      case 1:
        for (auto& issue : codec::decode<LinearIssuesData>(*envelope.data).issues.nodes)
          fuzz::check_reads_back(std::move(issue).into_info());
        break;
      default: codec::decode<LinearNodes<LinearWorkflowState>>(*envelope.data); break;
    }
  } catch (const codec::DecodeError&) {
  }
  return 0;
}
