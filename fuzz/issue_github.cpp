// GitHub's answers as the GitHub issues client reads them (the first byte picks the answer): an
// issue, a comment page, an issue list, an issue-form template. What decodes maps into neutral
// records that read back; template fields carry the template's prefix and answered elements
// give a body of sections.

#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "issues/github.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::issues;

namespace {

void check_issue(GhIssue issue) {
  const std::string id = std::to_string(issue.number);
  const bool closed = issue.state == "closed";
  GhIssue copy = issue;
  IssueInfo info = std::move(issue).into_info();
  FUZZ_CHECK(info.id == id && info.is_closed == closed, info.id);
  fuzz::check_reads_back(info);
  IssueDetail detail = std::move(copy).into_detail({});
  FUZZ_CHECK(detail.attachments.empty() && detail.metadata.size() <= 1, detail.id);
  fuzz::check_reads_back(detail);
}

void check_template(std::string_view yaml) {
  GhIssueFormTemplate form;
  try {
    form = parse_issue_form_template(yaml);
  } catch (const codec::DecodeError&) {
    return;
  }
  std::map<std::string, codec::Json> answers;
  size_t answered = 0;
  for (const auto& element : form.body) {
    if (element.type == "markdown") continue;
    answers[form_element_key(element, "tmpl0")] = "x";
    ++answered;
    auto field = GitHubIssues::form_element_to_field(element, "tmpl0");
    if (!field) continue;
    FUZZ_CHECK(field->key.starts_with("tmpl0_") && !field->label.empty(), field->key);
    fuzz::check_reads_back(*field);
  }
  // Every answered element gives a section ending in its answer; none gives the empty body.
  const std::string body = GitHubIssues::format_template_body(answers, "tmpl0", form);
  FUZZ_CHECK(answered == 0 ? body.empty() : (body.starts_with("### ") && body.ends_with("\n\nx")), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto issue = fuzz::decode_answer<GhIssue>(text)) check_issue(std::move(*issue));
      break;
    case 1:
      if (auto page = fuzz::decode_answer<std::vector<GhComment>>(text))
        for (auto& c : *page) fuzz::check_reads_back(std::move(c).into_comment());
      break;
    case 2:
      if (auto list = fuzz::decode_answer<std::vector<GhIssue>>(text))
        for (auto& issue : *list)
          if (!issue.is_pull_request()) check_issue(std::move(issue));
      break;
    default:
      check_template(text);
      break;
  }
  return 0;
}
