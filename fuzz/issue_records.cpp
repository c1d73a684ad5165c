// The tracker-neutral issue records read from any JSON text (the first byte picks the record): a
// record read is written and read back to the same JSON; a refusal is a DecodeError. The rest of
// the text also goes through the body preview, which gives none or one trimmed line of at most
// 120 characters (plus "...") of valid UTF-8.

#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "issues/records.hpp"

using namespace vornelith;
using namespace vornelith::issues;

namespace {

template <class T>
void round_trip(std::string_view text) {
  T record;
  try {
    record = codec::from_json_text<T>(text);
  } catch (const codec::DecodeError&) {
    return;
  }
  const codec::Json written = codec::encode(record);
  const std::string json = codec::dump(written);
  T again;
  try {
    again = codec::from_json_text<T>(json);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "written JSON does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(again), written), json);
}

void check_preview(std::string_view text) {
  const auto preview = body_to_preview(std::string(text));
  if (!preview) return;
  FUZZ_CHECK(!preview->empty() && utf8::is_valid(*preview), *preview);
  FUZZ_CHECK(preview->front() != ' ' && preview->back() != ' ', *preview);
  const size_t characters = utf8::char_count(*preview);
  const bool cut = characters > 120;
  FUZZ_CHECK(!cut || (preview->ends_with("...") && characters <= 123), *preview);
  FUZZ_CHECK(preview->find_first_of("\n\r\t") == std::string::npos, *preview);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: round_trip<IssueInfo>(text); break;
    case 1: round_trip<IssueDetail>(text); break;
    case 2: round_trip<IssueListPage>(text); break;
    case 3: round_trip<FormSchema>(text); break;
    case 4: round_trip<CreateIssueInput>(text); break;
    case 5: round_trip<UpdateIssueInput>(text); break;
    case 6: round_trip<UpdateIssueResult>(text); break;
    default: break;
  }
  check_preview(text);
  return 0;
}
