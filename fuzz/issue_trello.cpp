// Trello answers read from any text as the client reads them (one parse that refuses a repeated
// key and otherwise gives the JSON library's tree; the first byte picks the record): cards map into the
// neutral detail and row (metadata only "due_date" and "cf_" keys), attachments into neutral
// attachments, lists and custom field definitions decode; each definition's item body, for the
// text's own JSON values, is one of the item shapes. Every neutral record reads back unchanged.
// The number text of any finite double reads back to it and has no exponent.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "issues/trello.hpp"

using namespace vornelith;
using namespace vornelith::issues;
using codec::Json;

namespace {

void check_body(const TrelloCustomField& field, const Json& value) {
  auto body = trello_custom_field_body(field, value);
  if (!body) return;
  FUZZ_CHECK(body->is_object() && body->size() == 1, body->dump());
  if (body->contains("idValue")) {
    FUZZ_CHECK(field.type == "list" && (*body)["idValue"].is_string(), body->dump());
  } else {
    const Json& inner = (*body)["value"];
    FUZZ_CHECK(inner.is_object() && inner.size() == 1 && inner.begin().value().is_string(), body->dump());
  }
}

void check_number(double value) {
  if (!std::isfinite(value)) return;
  std::string text = trello_number_text(value);
  FUZZ_CHECK(text.find_first_of("eE") == std::string::npos, text);
  FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == value, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.size() >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, text.data(), sizeof value);
    check_number(value);
  }
  // Read as the client reads an answer: one parse refusing repeated keys, then the records.
  Json tree;
  try {
    tree = parse_trello_json(text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    FUZZ_CHECK(fuzz::same_tree(tree, Json::parse(text)), std::string(text));
  } catch (const Json::exception&) {
    fuzz::fail(__FILE__, __LINE__, "the library refuses what the unique-key parse read", std::string(text));
  }
  try {
    switch (data[0] % 5) {
      case 0: {
        IssueDetail detail = codec::decode<TrelloCard>(tree).into_detail({});
        for (const auto& [key, value] : detail.metadata) FUZZ_CHECK(key == "due_date" || key.rfind("cf_", 0) == 0, key);
        fuzz::check_reads_back(detail);
        break;
      }
      case 1:
        for (auto& card : codec::decode<std::vector<TrelloCard>>(tree)) fuzz::check_reads_back(std::move(card).into_info());
        break;
      case 2:
        for (auto& a : codec::decode<std::vector<TrelloAttachment>>(tree)) fuzz::check_reads_back(std::move(a).into_attachment());
        break;
      case 3: codec::decode<std::vector<TrelloList>>(tree); break;
      default: {
        auto fields = codec::decode<std::vector<TrelloCustomField>>(tree);
        const Json& samples = tree;
        for (const auto& field : fields)
          for (const auto& value : samples) {
            check_body(field, value);
            for (const auto& [key, member] : value.items()) check_body(field, member);
          }
        break;
      }
    }
  } catch (const codec::DecodeError&) {
  }
  return 0;
}
