// The git door's reading of a session worktree's links, which the sandboxed agent can write: any
// bytes as the worktree's `.git` file and its entry's `commondir` and `gitdir` never crash the
// reading or hang it, never escape as anything but the door's Error, and the layout is accepted
// only as the program made it: the store's own entry for this worktree, with the store as its
// common directory.
//
// Input: three texts separated by NUL bytes; in each "@S", "@E", "@W" and "@A" stand for the
// store, the worktree's entry, the worktree and a git directory of the agent's own.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "environment/git_door.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

std::string expand(std::string_view text, const std::vector<std::pair<std::string, std::string>>& names) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool done = false;
    for (const auto& [key, value] : names) {
      if (text.substr(i, key.size()) == key) {
        out += value;
        i += key.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back(text[i]);
  }
  return out;
}

void make_git_dir(const stdfs::path& dir) {
  stdfs::create_directories(dir / "objects");
  stdfs::create_directories(dir / "refs");
  fuzz::write_file(dir / "HEAD", "ref: refs/heads/main\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir dir{"git-door"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view link = fuzz::take_part(rest), commondir = fuzz::take_part(rest),
                         gitdir = fuzz::take_part(rest);

  dir.clear();
  const stdfs::path home = stdfs::canonical(dir.path()) / "home";
  ::setenv("VORNELITH_HOME", home.c_str(), 1);
  const stdfs::path store = home / "repos" / "team" / "app";
  const stdfs::path entry = store / "worktrees" / "s1";
  const stdfs::path worktree = home / "w" / "s1";
  const stdfs::path agent = dir.path() / "agent";
  make_git_dir(store);
  make_git_dir(entry);
  make_git_dir(agent);
  make_git_dir(agent / "worktrees" / "x");
  stdfs::create_directories(worktree);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"@S", store.string()}, {"@E", entry.string()}, {"@W", worktree.string()}, {"@A", agent.string()}};
  fuzz::write_file(worktree / ".git", expand(link, names));
  fuzz::write_file(entry / "commondir", expand(commondir, names));
  fuzz::write_file(entry / "gitdir", expand(gitdir, names));
  fuzz::write_file(agent / "worktrees" / "x" / "commondir", "../..\n");
  fuzz::write_file(agent / "worktrees" / "x" / "gitdir", (worktree / ".git").string() + "\n");

  try {
    auto layout = environment::git_door::layout_of(worktree);
    FUZZ_CHECK(layout.common_dir == store, layout.common_dir.string());
    FUZZ_CHECK(layout.git_dir == entry, layout.git_dir.string());
    FUZZ_CHECK(layout.work_tree == worktree, layout.work_tree.string());
  } catch (const Error&) {
    // Refused: what the door is for.
  }
  return 0;
}
