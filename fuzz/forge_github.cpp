// GitHub's answers as the GitHub forge client reads them (the first byte picks the answer): a
// pull-request list, a detail beside its reviews (cut at byte 0x1f), files, check runs, a
// repository, review comments beside a GraphQL thread-state answer, one comment or user,
// organisations and a repository search; and any bytes as a remote URL, an error answer or a log. What decodes maps into
// neutral records that read back.

#include <algorithm>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "forge/detect.hpp"
#include "forge/github.hpp"
#include "forge/texts.hpp"
#include "fuzz_support.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::forge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 16) {
    case 0:
      if (auto prs = fuzz::decode_answer<std::vector<GitHubPR>>(text))
        for (auto& pr : *prs) fuzz::check_reads_back(std::move(pr).into_info());
      break;
    case 1: {
      auto parts = fuzz::split(text, '\x1f');
      auto pr = fuzz::decode_answer<GitHubPRDetail>(parts[0]);
      if (!pr) break;
      auto reviews = parts.size() > 1 ? fuzz::decode_answer<std::vector<GitHubReview>>(parts[1]) : std::nullopt;
      PullRequestDetail d = github_detail(std::move(*pr), reviews.value_or(std::vector<GitHubReview>{}));
      // One reviewer per login.
      for (size_t i = 0; i < d.reviewers.size(); ++i)
        for (size_t j = i + 1; j < d.reviewers.size(); ++j)
          FUZZ_CHECK(d.reviewers[i].username != d.reviewers[j].username, d.reviewers[i].username);
      fuzz::check_reads_back(d);
      break;
    }
    case 2:
      if (auto files = fuzz::decode_answer<std::vector<GitHubFile>>(text)) {
        auto out = github_files(std::move(*files));
        FUZZ_CHECK(out.size() <= 100, std::to_string(out.size()));
        for (const auto& f : out) fuzz::check_reads_back(f);
      }
      break;
    case 3:
      if (auto runs = fuzz::decode_answer<GitHubCheckRuns>(text))
        for (const auto& c : github_checks(std::move(*runs))) {
          FUZZ_CHECK(c.id.has_value(), c.name);
          fuzz::check_reads_back(c);
        }
      break;
    case 4:
      if (auto repo = fuzz::decode_answer<GitHubRepo>(text)) fuzz::check_reads_back(std::move(*repo).into_forge_repo());
      github_friendly_error(text);
      break;
    case 5:
      if (auto info = detect::detect_forge_from_url(text)) {
        FUZZ_CHECK(!info->owner.empty() && !info->repo.empty(), std::string(text));
        FUZZ_CHECK(text.find(info->hostname) != std::string_view::npos, info->hostname);
        const std::string host = utf8::to_lower(info->hostname);
        FUZZ_CHECK(host.find(forge_type_name(info->forge_type)) != std::string::npos, info->hostname);
        fuzz::check_reads_back(*info);
      }
      break;
    case 6: {
      if (text.size() < 2) break;
      const uint16_t status = static_cast<uint16_t>((static_cast<uint8_t>(text[0]) << 8) | static_cast<uint8_t>(text[1]));
      Error e = provider_api_error("GitHub", status, text.substr(2));
      FUZZ_CHECK(e.message().starts_with("GitHub error: ") && e.message().ends_with(" (" + std::to_string(status) + ")"),
                 e.message());
      FUZZ_CHECK((e.code() == Error::Code::ProviderAuth) == (status == 401 || status == 403), e.message());
      break;
    }
    case 8: {
      // Review comments beside a thread-state answer: every listed comment is one of the first
      // 100, each at most once, in a thread under a root.
      auto parts = fuzz::split(text, '\x1f');
      auto comments = fuzz::decode_answer<std::vector<GitHubReviewComment>>(parts[0]);
      if (!comments) break;
      ThreadResolution resolution;
      if (parts.size() > 1) {
        codec::Json answer = codec::Json::parse(parts[1].begin(), parts[1].end(), nullptr, false);
        if (!answer.is_discarded()) resolution = github_thread_resolution(answer);
      }
      const size_t fetched = std::min<size_t>(comments->size(), 100);
      size_t listed = 0;
      for (const auto& t : github_threads(std::move(*comments), resolution)) {
        FUZZ_CHECK(!t.comments.empty(), t.id);
        FUZZ_CHECK(!t.derived_status, t.id);
        listed += t.comments.size();
        fuzz::check_reads_back(t);
      }
      FUZZ_CHECK(listed <= fetched, std::to_string(listed));
      break;
    }
    case 9:
      if (auto comment = fuzz::decode_answer<GitHubReviewComment>(text))
        fuzz::check_reads_back(github_comment(std::move(*comment)));
      if (auto user = fuzz::decode_answer<GitHubUser>(text)) fuzz::check_reads_back(*user);
      break;
    case 10:
      if (auto orgs = fuzz::decode_answer<std::vector<GitHubOrg>>(text))
        for (const auto& o : *orgs) fuzz::check_reads_back(o);
      if (auto found = fuzz::decode_answer<GitHubSearchResult>(text))
        for (auto& r : found->items) fuzz::check_reads_back(std::move(r).into_forge_repo());
      break;
    default: {
      const size_t max = text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 8;
      const std::string out = truncate_log(text, max);
      FUZZ_CHECK(out == text || out.starts_with("[... truncated, showing last "), out);
      break;
    }
  }
  return 0;
}
