// Taiga answers read from any text (the first byte picks the record): stories map into the
// neutral detail and row, attachments into neutral attachments, and an object of the eight form
// lists (each key optional) into a form that always holds the "labels" field, whose points fields
// share one option list and whose value types are all "plain". Neutral records read back
// unchanged. The decimal reading agrees with a plain digit-by-digit reading.

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "issues/taiga.hpp"

using namespace vornelith;
using namespace vornelith::issues;
using codec::Json;

namespace {

template <class T>
void read_list(const Json& object, const char* key, std::optional<std::vector<T>>& into) {
  if (!object.contains(key)) return;
  try {
    into = codec::decode<std::vector<T>>(object[key]);
  } catch (const codec::DecodeError&) {
  }
}

void check_form(const Json& object, const std::optional<IssueDetail>& current) {
  if (!object.is_object()) return;
  TaigaFormLists lists;
  read_list(object, "statuses", lists.statuses);
  read_list(object, "members", lists.members);
  read_list(object, "priorities", lists.priorities);
  read_list(object, "severities", lists.severities);
  read_list(object, "swimlanes", lists.swimlanes);
  read_list(object, "points", lists.points);
  read_list(object, "roles", lists.roles);
  read_list(object, "custom_attributes", lists.custom_attributes);
  FormSchema form = build_taiga_form(lists, current);
  size_t labels = 0;
  const FormField* first_points = nullptr;
  for (const auto& f : form.fields_) {
    labels += f.key == "labels";
    FUZZ_CHECK(f.value_type == FormFieldValueType::Plain && !f.required, f.key);
    if (f.key.rfind("points_", 0) == 0) {
      if (!first_points) first_points = &f;
      FUZZ_CHECK(codec::encode(f.options) == codec::encode(first_points->options), f.key);
    }
  }
  FUZZ_CHECK(labels == 1, codec::dump(codec::encode(form)));
  fuzz::check_reads_back(form);
}

void check_decimal(std::string_view text) {
  auto value = taiga_decimal(text);
  // The same reading by the standard parser, which takes "-" but not "+".
  std::string_view rest = text;
  bool plus = !rest.empty() && rest[0] == '+';
  if (plus) rest.remove_prefix(1);
  size_t first_digit = !rest.empty() && rest[0] == '-' && !plus ? 1 : 0;
  bool shape = rest.size() > first_digit && rest.find_first_not_of("0123456789", first_digit) == std::string_view::npos;
  int64_t reference = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), reference);
  bool expected = shape && ec == std::errc() && end == rest.data() + rest.size();
  FUZZ_CHECK(value.has_value() == expected, std::string(text));
  if (value) FUZZ_CHECK(*value == reference, std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.size() <= 24) check_decimal(text);
  try {
    switch (data[0] % 4) {
      case 0: {
        TaigaUserStory story = codec::from_json_text<TaigaUserStory>(text);
        fuzz::check_reads_back(TaigaUserStory(story).into_info("https://t.example/api/v1", "p 1"));
        IssueDetail detail = std::move(story).into_detail("https://t.example/api/v1", "7", {}, {});
        fuzz::check_reads_back(detail);
        check_form(Json::object(), detail);
        break;
      }
      case 1:
        for (auto& a : codec::from_json_text<std::vector<TaigaAttachment>>(text)) fuzz::check_reads_back(std::move(a).into_attachment());
        break;
      case 2:
        codec::from_json_text<std::vector<TaigaHistoryEntry>>(text);
        codec::from_json_text<TaigaCustomAttrValues>(text);
        break;
      default: check_form(codec::from_json_text<Json>(text), std::nullopt); break;
    }
  } catch (const codec::DecodeError&) {
  }
  return 0;
}
