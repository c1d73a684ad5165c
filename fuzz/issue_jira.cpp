// Jira's answers as the Jira client reads them (the first byte picks the answer): an issue, a
// search page, a transition list (with the choice for a word), create metadata, and any JSON as
// rich text or a field value. What decodes maps into neutral records that read back; text
// wrapped into a document reads back as itself; extracted values are never null.

#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "issues/jira.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::issues;

namespace {

void check_issue(JiraIssue issue) {
  const std::string key = issue.key;
  JiraIssue copy = issue;
  IssueInfo info = std::move(issue).into_info("https://site");
  FUZZ_CHECK(info.id == key && info.url.starts_with("https://site/browse/"), info.url);
  fuzz::check_reads_back(info);
  IssueDetail detail = std::move(copy).into_detail("https://site");
  FUZZ_CHECK(detail.description.has_value(), key);
  for (const auto& [name, value] : detail.metadata) FUZZ_CHECK(!value.is_null(), name);
  fuzz::check_reads_back(detail);
}

void check_transitions(const JiraTransitionsResponse& answer, std::string_view word) {
  bool closing = false;
  const JiraTransition* chosen = choose_transition(answer.transitions, word, closing);
  if (!chosen) {
    for (const auto& t : answer.transitions) {
      bool done = t.to.statusCategory && t.to.statusCategory->key == "done";
      FUZZ_CHECK(done != closing, t.id);
    }
  }
}

void check_value(const codec::Json& value) {
  if (auto v = jira::extract_jira_field_value(value)) FUZZ_CHECK(!v->is_null() && !(v->is_array() && v->empty()), fuzz::show(*v));
  FUZZ_CHECK(fuzz::same_tree(jira::serialize_jira_field_value(value, FormFieldValueType::Plain), value), fuzz::show(value));
  for (auto type : {FormFieldValueType::OptionId, FormFieldValueType::OptionName, FormFieldValueType::AccountId})
    jira::serialize_jira_field_value(value, type);
  const std::string text = jira::adf_to_text(value);
  FUZZ_CHECK(utf8::is_valid(text), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto issue = fuzz::decode_answer<JiraIssue>(text)) check_issue(std::move(*issue));
      break;
    case 1:
      if (auto page = fuzz::decode_answer<JiraSearchResult>(text))
        for (auto& issue : page->issues) check_issue(std::move(issue));
      break;
    case 2: {
      // The word, then a line feed, then the answer.
      const size_t cut = std::min(text.find('\n'), text.size());
      if (auto answer = fuzz::decode_answer<JiraTransitionsResponse>(text.substr(std::min(cut + 1, text.size()))))
        check_transitions(*answer, text.substr(0, cut));
      break;
    }
    case 3:
      if (auto meta = fuzz::decode_answer<JiraCreatemetaFieldsResp>(text)) {
        std::vector<JiraAssignableUser> users = {{"u1", std::nullopt}};
        for (const auto& f : meta->fields_) {
          auto field = jira_form_field(f, users, nullptr);
          if (!field) continue;
          FUZZ_CHECK(field->options.size() == (f.schema.type == "user" ? 1 : f.allowedValues.size()), f.key);
          fuzz::check_reads_back(*field);
        }
      }
      break;
    case 4:
      if (auto value = fuzz::decode_answer<codec::Json>(text)) check_value(*value);
      break;
    default: {
      const std::string back = jira::adf_to_text(jira::text_to_adf(text));
      FUZZ_CHECK(back == utf8::to_valid(text), back);
      break;
    }
  }
  return 0;
}
