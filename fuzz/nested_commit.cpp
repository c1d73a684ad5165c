// A repository nested in a session's worktree, as its agent's git left it: any bytes as its HEAD,
// the loose ref HEAD names and its `packed-refs` never crash the reading or hang it, and a commit
// read is one those files name in full: HEAD's own object name, else the loose ref's, else that of
// the packed line of that ref.
//
// Input: the three texts (HEAD, the loose ref, packed-refs) separated by NUL bytes; the loose ref
// is written where HEAD's ref names it, when HEAD names a ref and the text is not empty.

#include <git2.h>

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

#include "common/beneath.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git2.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

void write_file(const stdfs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The next text up to a NUL (or the end), consumed from `rest`.
std::string_view take(std::string_view& rest) {
  const size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] { return git_libgit2_init() > 0; }();
  static fuzz::ScratchDir dir{"nested-commit"};
  if (!ready) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view head = take(rest), loose = take(rest), packed = take(rest);
  dir.clear();
  const stdfs::path git_dir = dir.path() / "w" / "nest" / ".git";
  stdfs::create_directories(git_dir);
  write_file(git_dir / "HEAD", head);
  std::string_view named = head;
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  const bool symbolic = named.starts_with("ref: refs/") && named.find('\0') == std::string_view::npos;
  std::string ref = symbolic ? std::string(named.substr(5)) : std::string();
  int valid = 0;
  if (symbolic && (git_reference_name_is_valid(&valid, ref.c_str()) < 0 || !valid)) ref.clear();
  if (!ref.empty() && !loose.empty()) {
    std::error_code ec;
    stdfs::create_directories((git_dir / ref).parent_path(), ec);
    if (!ec) write_file(git_dir / ref, loose);
  }
  if (!packed.empty()) write_file(git_dir / "packed-refs", packed);

  const auto id = environment::agent_entry::nested_commit(fs::beneath::Root(dir.path() / "w"), "nest");
  if (!id) return 0;
  // Object names compared as git reads them, in either case.
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string hex = environment::oid_to_hex(*id);
  const bool from_head = lower(named) == hex;
  const bool from_loose = !ref.empty() && lower(loose).starts_with(hex);
  const bool from_packed = !ref.empty() && lower(packed).find(hex + " " + lower(ref)) != std::string::npos;
  FUZZ_CHECK(from_head || from_loose || from_packed, std::string(head) + " | " + hex);
  return 0;
}
