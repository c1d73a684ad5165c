#pragma once
// GitHub issue-form templates (the YAML files of ".github/ISSUE_TEMPLATE"): their records, read
// strictly (a missing name or element type, a repeated key, an option that is neither text nor a
// mapping with `label` fail the file). The fields and the Markdown body made from them are
// `GitHubIssues::form_element_to_field` and `GitHubIssues::format_template_body`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::issues {

// One option of a dropdown or checkboxes element: plain text, or a mapping with `label` (its
// other keys ignored).
struct GhFormOption {
  std::string text;
};

struct GhFormAttributes {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::vector<GhFormOption> options;
  std::optional<bool> multiple;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("label", &GhFormAttributes::label, codec::kDefault),
                           field("description", &GhFormAttributes::description),
                           field("placeholder", &GhFormAttributes::placeholder),
                           field("options", &GhFormAttributes::options, codec::kDefault),
                           field("multiple", &GhFormAttributes::multiple));
  }
};

struct GhFormValidations {
  bool required = false;
  static constexpr auto fields() {
    return codec::field_list(codec::field("required", &GhFormValidations::required, codec::kDefault));
  }
};

struct GhFormElement {
  std::string type;
  std::optional<std::string> id;
  GhFormAttributes attributes;
  GhFormValidations validations;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("type", &GhFormElement::type), field("id", &GhFormElement::id),
                           field("attributes", &GhFormElement::attributes, codec::kDefault),
                           field("validations", &GhFormElement::validations, codec::kDefault));
  }
};

struct GhIssueFormTemplate {
  std::string name;
  std::string description;
  std::vector<std::string> labels;
  std::vector<GhFormElement> body;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &GhIssueFormTemplate::name),
                           field("description", &GhIssueFormTemplate::description, codec::kDefault),
                           field("labels", &GhIssueFormTemplate::labels, codec::kDefault),
                           field("body", &GhIssueFormTemplate::body, codec::kDefault));
  }
};

// Reads one template file; throws codec::DecodeError with the reader's message.
GhIssueFormTemplate parse_issue_form_template(std::string_view yaml_text);

// The template an issue type selects: a decimal position ("+" allowed) in the list, none when past
// its end; any other text selects the first template of exactly that name.
std::optional<size_t> select_issue_template(const std::vector<GhIssueFormTemplate>& templates,
                                            std::string_view selector);

// The key of an element's field and answer: "{prefix}_{id}", else "{prefix}_" and the label
// lower-cased with every character that is neither a letter nor a number replaced by "_".
std::string form_element_key(const GhFormElement& element, std::string_view key_prefix);

}  // namespace vornelith::issues

namespace vornelith::codec {
template <>
struct Codec<issues::GhFormOption> {
  static Json encode(const issues::GhFormOption& v) { return v.text; }
  static issues::GhFormOption decode(const Json& v);
  static std::string expected() { return "untagged enum GhFormOption"; }
};
}  // namespace vornelith::codec
