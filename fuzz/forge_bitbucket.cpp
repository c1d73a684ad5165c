// Bitbucket's answers as the Bitbucket forge client reads them (the first byte picks the answer):
// a pull-request list, a detail beside its change statistics (cut at byte 0x1f), statistics
// beside a diff, a status page, a repository, the user, comments with any parent links, one
// comment, workspaces and a workspace's detail; and any bytes as a diff to split, a page link to
// judge or a comment id. What decodes maps into neutral records that read back.

#include <string>
#include <string_view>

#include "forge/bitbucket.hpp"
#include "fuzz_support.hpp"
#include "tracker_answers.hpp"

using namespace vornelith;
using namespace vornelith::forge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 16) {
    case 0:
      if (auto list = fuzz::decode_answer<BitbucketPRList>(text))
        for (auto& pr : list->values) {
          PullRequestInfo info = std::move(pr).into_info();
          FUZZ_CHECK(!info.draft, info.title);
          fuzz::check_reads_back(info);
        }
      break;
    case 1: {
      auto parts = fuzz::split(text, '\x1f');
      auto pr = fuzz::decode_answer<BitbucketPRDetail>(parts[0]);
      if (!pr) break;
      std::optional<std::vector<BitbucketDiffStatEntry>> stats;
      if (parts.size() > 1) {
        if (auto page = fuzz::decode_answer<BitbucketPage<BitbucketDiffStatEntry>>(parts[1])) stats = std::move(page->values);
      }
      PullRequestDetail d = bitbucket_detail(std::move(*pr), stats);
      FUZZ_CHECK(!d.mergeable && d.labels.empty() && !d.draft, d.title);
      fuzz::check_reads_back(d);
      break;
    }
    case 2: {
      auto parts = fuzz::split(text, '\x1f');
      auto page = fuzz::decode_answer<BitbucketPage<BitbucketDiffStatEntry>>(parts[0]);
      if (!page) break;
      const size_t n = page->values.size();
      auto files = bitbucket_files(std::move(page->values), parts.size() > 1 ? parts[1] : std::string_view());
      FUZZ_CHECK(files.size() == n, std::to_string(files.size()));
      for (const auto& f : files) fuzz::check_reads_back(f);
      break;
    }
    case 3:
      if (auto page = fuzz::decode_answer<BitbucketPage<BitbucketStatus>>(text))
        for (const auto& c : bitbucket_checks(std::move(page->values))) {
          FUZZ_CHECK(!c.id, c.name);
          fuzz::check_reads_back(c);
        }
      break;
    case 4:
      if (auto repo = fuzz::decode_answer<BitbucketRepoItem>(text))
        fuzz::check_reads_back(std::move(*repo).into_forge_repo());
      bitbucket::bitbucket_friendly_error(text);
      break;
    case 5:
      for (const auto& [path, patch] : BitbucketForge::split_diff_by_file(text)) {
        FUZZ_CHECK(!path.empty(), std::string(text));
        FUZZ_CHECK(path.size() + patch.size() <= text.size(), patch);
      }
      break;
    case 6:
      // Whatever it says, a link with user information never passes.
      if (bitbucket::is_api_origin(text)) {
        const std::string_view rest = text.substr(text.find("://") + 3);
        FUZZ_CHECK(rest.substr(0, rest.find_first_of("/?#\\")).find('@') == std::string_view::npos, std::string(text));
      }
      break;
    case 8:
      // Comments with any parent links, circles included: the root search ends, and every comment
      // is listed at most once.
      if (auto page = fuzz::decode_answer<BitbucketPage<BitbucketComment>>(text)) {
        const size_t fetched = page->values.size();
        size_t listed = 0;
        for (const auto& t : bitbucket_threads(std::move(page->values))) {
          FUZZ_CHECK(!t.comments.empty() && !t.outdated, t.id);
          listed += t.comments.size();
          fuzz::check_reads_back(t);
        }
        FUZZ_CHECK(listed <= fetched, std::to_string(listed));
      }
      break;
    case 9:
      if (auto comment = fuzz::decode_answer<BitbucketComment>(text)) {
        ReviewComment c = bitbucket_comment(std::move(*comment));
        fuzz::check_reads_back(c);
      }
      try {
        // An accepted id is a number that writes back as its digits.
        const int64_t id = parse_bitbucket_id(text, "Invalid thread ID");
        std::string digits(text);
        if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
        FUZZ_CHECK(std::stoll(digits) == id, digits);
      } catch (const Error& e) {
        FUZZ_CHECK(e.message() == "Invalid thread ID", e.message());
      }
      break;
    case 10:
      if (auto page = fuzz::decode_answer<BitbucketPage<BitbucketWorkspaceAccess>>(text))
        for (const auto& w : page->values) fuzz::check_reads_back(w);
      if (auto detail = fuzz::decode_answer<BitbucketWorkspaceDetail>(text)) fuzz::check_reads_back(*detail);
      break;
    default:
      fuzz::decode_answer<BbUser>(text);
      fuzz::decode_answer<BitbucketPage<BitbucketComment>>(text);
      break;
  }
  return 0;
}
