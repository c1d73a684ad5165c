// A session checkout's HEAD as read from git's files, which the agent's side can write: any bytes
// as the checkout's `.git` file (or directory), its `commondir` and its `HEAD` never crash the
// reading or hang it, and the checkout counts as a line worktree of the session only when its HEAD
// names one of that session's lines, as a review worktree only when it names the review ref.
//
// Input: a first byte choosing a `.git` directory (odd) or a `.git` file naming the
// administration directory (even), then the three texts separated by NUL bytes.

#include <string>
#include <string_view>

#include "session_services/session_workspace.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;
namespace ws = session_services::session_workspace;

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir dir{"checkout-head"};
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool git_directory = data[0] & 1;
  const std::string_view link = fuzz::take_part(rest), commondir = fuzz::take_part(rest),
                         head = fuzz::take_part(rest);

  dir.clear();
  const stdfs::path checkout = dir.path() / "w" / "s1";
  const stdfs::path admin = git_directory ? checkout / ".git" : dir.path() / "admin";
  stdfs::create_directories(checkout);
  stdfs::create_directories(admin / "objects");
  stdfs::create_directories(admin / "refs");
  if (!git_directory) fuzz::write_file(checkout / ".git", link);
  if (!commondir.empty()) fuzz::write_file(admin / "commondir", commondir);
  fuzz::write_file(admin / "HEAD", head);

  const bool line = ws::is_ruzorivuv_session_line_worktree(checkout, "s1");
  const bool review = ws::is_review_worktree_path(checkout, "s1");
  FUZZ_CHECK(!(line && review), std::string(head));
  // With a `.git` directory the HEAD read is this one (a `.git` file may name any repository).
  if (git_directory) {
    const std::string_view target = trimmed(head);
    if (line) FUZZ_CHECK(target.starts_with("ref: refs/vornelith/sessions/s1/lines/"), std::string(head));
    if (review) FUZZ_CHECK(target == "ref: refs/vornelith/reviews/s1/at", std::string(head));
  }
  return 0;
}
