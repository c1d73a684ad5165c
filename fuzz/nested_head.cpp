// A nested repository's commit as the program reads it from the repository's own files, which an
// agent writes: any bytes as its `.git` file (or directory), its `commondir`, its `HEAD`, the
// loose ref `refs/heads/main` and its `packed-refs` never crash the reading or hang it, and the
// commit read is one those files hold: HEAD's own id, else an id of the ref file or packed-refs.
//
// Input: a first byte choosing a `.git` directory (odd) or a `.git` file naming a git directory
// beside (even), then the five texts separated by NUL bytes.

#include <cctype>
#include <string>
#include <string_view>

#include "common/beneath.hpp"
#include "environment/git2.hpp"
#include "environment/gitlinks.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;
namespace gitlinks = environment::gitlinks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir dir{"nested-head"};
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool git_directory = data[0] & 1;
  const std::string_view link = fuzz::take_part(rest), commondir = fuzz::take_part(rest),
                         head = fuzz::take_part(rest), loose = fuzz::take_part(rest), packed = fuzz::take_part(rest);

  dir.clear();
  const stdfs::path work = dir.path() / "w";
  const stdfs::path git = git_directory ? work / "nest/.git" : work / "nest-git";
  stdfs::create_directories(work / "nest");
  stdfs::create_directories(git);
  if (!git_directory) fuzz::write_file(work / "nest/.git", link);
  if (!commondir.empty()) fuzz::write_file(git / "commondir", commondir);
  fuzz::write_file(git / "HEAD", head);
  fuzz::write_file(git / "refs/heads/main", loose);
  fuzz::write_file(git / "packed-refs", packed);

  const fs::beneath::Root root(work, fs::beneath::Links::None);
  const auto found = gitlinks::nested_head(root, "nest");
  if (!found) return 0;
  const std::string hex = environment::oid_to_hex(*found);
  const std::string all = std::string(head) + std::string(loose) + std::string(packed);
  std::string lower = all;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(lower.find(hex) != std::string::npos, hex);
  if (auto own = gitlinks::detail::parse_ref_file(head); own && own->id && git_directory && commondir.empty())
    FUZZ_CHECK(git_oid_equal(&*own->id, &*found), hex);
  return 0;
}
