// GitLab's answers as the GitLab issues client reads them (the first byte picks the answer): an
// issue, a note page, an issue list, boards, board lists, members. What decodes maps into
// neutral records that read back; labels carry no colour and metadata only its three keys.

#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "issues/gitlab.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::issues;

namespace {

void check_issue(GlIssue issue) {
  GlIssue copy = issue;
  IssueInfo info = std::move(issue).into_info();
  FUZZ_CHECK(!info.comment_count, info.id);
  for (const auto& label : info.labels) FUZZ_CHECK(!label.color, label.name);
  fuzz::check_reads_back(info);
  IssueDetail detail = std::move(copy).into_detail({});
  static const std::set<std::string> keys = {"milestone", "due_date", "weight"};
  for (const auto& [key, value] : detail.metadata) FUZZ_CHECK(keys.contains(key) && !value.is_null(), key);
  fuzz::check_reads_back(detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto issue = fuzz::decode_answer<GlIssue>(text)) check_issue(std::move(*issue));
      break;
    case 1:
      fuzz::decode_answer<std::vector<GlNote>>(text);
      break;
    case 2:
      if (auto list = fuzz::decode_answer<std::vector<GlIssue>>(text))
        for (auto& issue : *list) check_issue(std::move(issue));
      break;
    case 3:
      fuzz::decode_answer<std::vector<GlBoard>>(text);
      break;
    case 4:
      if (auto lists = fuzz::decode_answer<std::vector<GlBoardList>>(text)) {
        std::vector<std::string> names;
        for (auto& list : *lists)
          if (list.label) names.push_back(list.label->name);
        auto statuses = gitlab_statuses(names);
        FUZZ_CHECK(statuses.size() == names.size() + 2, std::to_string(statuses.size()));
        for (size_t i = 0; i < names.size(); ++i) FUZZ_CHECK(statuses[i + 2].id == "label:" + names[i], names[i]);
      }
      break;
    default:
      fuzz::decode_answer<std::vector<GlMember>>(text);
      break;
  }
  return 0;
}
