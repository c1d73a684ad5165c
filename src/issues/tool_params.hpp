#pragma once
// The argument records of the two agent tools that lead to an issue: `excavator_add` (one bug of a
// bug hunt) and `create_issue`. Decoded from a tool call's `arguments`: an object (exact keys,
// others ignored, absent or null optional keys absent) or an array of all eight values in
// declaration order.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::issues {

struct ExcavatorAddParams {
  std::string directory;
  std::string title;
  std::string description;
  std::string file;
  uint32_t start_line = 0;
  std::optional<uint32_t> end_line;
  std::string severity;   // the prompt asks for critical, high, medium, low or info; not checked
  uint8_t confidence = 0;  // the prompt asks for 0 to 100; not checked
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "ExcavatorAddParams";
  static constexpr auto fields() {
    using codec::field;
    using P = ExcavatorAddParams;
    return codec::field_list(field("directory", &P::directory), field("title", &P::title),
                           field("description", &P::description), field("file", &P::file),
                           field("start_line", &P::start_line), field("end_line", &P::end_line),
                           field("severity", &P::severity), field("confidence", &P::confidence));
  }
};

struct CreateIssueParams {
  std::string directory;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> priority;
  std::optional<std::string> issue_type;
  std::optional<codec::Json> custom_fields;  // an object, its members in the order given
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "CreateIssueParams";
  static constexpr auto fields() {
    using codec::field;
    using P = CreateIssueParams;
    return codec::field_list(field("directory", &P::directory), field("title", &P::title),
                           field("description", &P::description), field("labels", &P::labels),
                           field("assignees", &P::assignees), field("priority", &P::priority),
                           field("issue_type", &P::issue_type), field("custom_fields", &P::custom_fields));
  }
};

// A tool call whose arguments do not decode: "Invalid parameters: {decoder message}".
class InvalidToolParams : public std::runtime_error {
 public:
  explicit InvalidToolParams(const std::string& why) : std::runtime_error("Invalid parameters: " + why) {}
};

// Throw InvalidToolParams. An array must hold all eight values (as serde reads a struct from a
// sequence: "invalid length 2, expected struct ExcavatorAddParams with 8 elements").
ExcavatorAddParams decode_excavator_add_params(const codec::Json& arguments);
CreateIssueParams decode_create_issue_params(const codec::Json& arguments);

}  // namespace vornelith::issues

// Compiled once, in issues/tool_params.cpp.
VORNELITH_CODEC_EXTERN(vornelith::issues::ExcavatorAddParams);
VORNELITH_CODEC_EXTERN(vornelith::issues::CreateIssueParams);
