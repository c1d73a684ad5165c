// GitLab's answers as the GitLab forge client reads them (the first byte picks the answer): a
// merge-request list, a detail beside its changes and approvals (cut at byte 0x1f), diffs, jobs,
// a project, discussions, one note or discussion, namespaces, groups and the user; and any bytes
// as a diff to count or an error body. What decodes maps into neutral
// records that read back.

#include <string>
#include <string_view>

#include "forge/gitlab.hpp"
#include "fuzz_support.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::forge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 16) {
    case 0:
      if (auto mrs = fuzz::decode_answer<std::vector<GitLabMR>>(text))
        for (auto& mr : *mrs) fuzz::check_reads_back(std::move(mr).into_info());
      break;
    case 1: {
      auto parts = fuzz::split(text, '\x1f');
      auto mr = fuzz::decode_answer<GitLabMRDetail>(parts[0]);
      if (!mr) break;
      auto changes = parts.size() > 1 ? fuzz::decode_answer<GitLabMRChanges>(parts[1]) : std::nullopt;
      auto approvals = parts.size() > 2 ? fuzz::decode_answer<GitLabApproval>(parts[2]) : std::nullopt;
      const size_t reviewers = mr->reviewers ? mr->reviewers->size() : 0;
      PullRequestDetail d = gitlab_detail(std::move(*mr), changes, approvals);
      FUZZ_CHECK(d.reviewers.size() == reviewers, std::to_string(d.reviewers.size()));
      for (const auto& r : d.reviewers) FUZZ_CHECK(r.state == "approved" || r.state == "pending", r.state);
      FUZZ_CHECK(d.additions >= 0 && d.deletions >= 0, std::to_string(d.additions));
      fuzz::check_reads_back(d);
      break;
    }
    case 2:
      if (auto diffs = fuzz::decode_answer<std::vector<GitLabDiff>>(text))
        for (const auto& f : gitlab_files(std::move(*diffs))) fuzz::check_reads_back(f);
      break;
    case 3:
      if (auto jobs = fuzz::decode_answer<std::vector<GitLabJob>>(text))
        for (const auto& c : gitlab_checks(std::move(*jobs))) fuzz::check_reads_back(c);
      break;
    case 4:
      if (auto project = fuzz::decode_answer<GitLabProject>(text))
        fuzz::check_reads_back(std::move(*project).into_forge_repo());
      break;
    case 5: {
      auto [added, deleted] = count_diff_lines(text);
      FUZZ_CHECK(added >= 0 && deleted >= 0 && static_cast<size_t>(added + deleted) <= text.size(),
                 std::to_string(added) + " " + std::to_string(deleted));
      break;
    }
    case 8:
      // Discussions: only those opened by a diff note, each with every note.
      if (auto discussions = fuzz::decode_answer<std::vector<GitLabDiscussion>>(text)) {
        const size_t count = discussions->size();
        auto threads = gitlab_threads(std::move(*discussions));
        FUZZ_CHECK(threads.size() <= count, std::to_string(threads.size()));
        for (const auto& t : threads) {
          FUZZ_CHECK(!t.comments.empty(), t.id);
          FUZZ_CHECK(!t.side || *t.side == "RIGHT" || *t.side == "LEFT", *t.side);
          FUZZ_CHECK(!t.outdated || (!t.line && t.original_line), t.id);
          fuzz::check_reads_back(t);
        }
      }
      break;
    case 9:
      if (auto note = fuzz::decode_answer<GitLabNote>(text)) fuzz::check_reads_back(gitlab_comment(std::move(*note)));
      if (auto discussion = fuzz::decode_answer<GitLabDiscussion>(text)) fuzz::check_reads_back(*discussion);
      break;
    case 10:
      if (auto namespaces = fuzz::decode_answer<std::vector<GitLabNs>>(text))
        for (const auto& n : *namespaces) fuzz::check_reads_back(n);
      if (auto groups = fuzz::decode_answer<std::vector<GitLabGroup>>(text))
        for (const auto& g : *groups) fuzz::check_reads_back(g);
      if (auto user = fuzz::decode_answer<GitLabUser>(text)) fuzz::check_reads_back(*user);
      break;
    default:
      gitlab_friendly_error(text);
      break;
  }
  return 0;
}
