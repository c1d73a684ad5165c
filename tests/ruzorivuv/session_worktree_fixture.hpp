#pragma once
// A session in a store: a user's base commit on main, a record, and a line of system checkpoints;
// helpers to look at a session worktree and at what a call changed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "common/subprocess.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "store_fixture.hpp"

namespace vornelith::testing {

inline std::string kind_message(const std::string& title, const std::string& kind = "auto") {
  return title + "\n\nVornelith-Kind: " + kind + "\n";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// `depth` directories named "d" nested below `dir`, the last holding "leaf.txt"; made through
// descriptors, as their path is longer than the system lets a path be. False when one fails.
inline bool make_nested_dirs(const std::filesystem::path& dir, int depth) {
  std::filesystem::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) break;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (i + 1 == depth && fd >= 0) {
      int leaf = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const bool written = leaf >= 0 && ::write(leaf, "deep\n", 5) == 5;
      if (leaf >= 0) ::close(leaf);
      ::close(fd);
      return written;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

// Removes such a tree by a walk through descriptors.
inline bool remove_nested_dirs(const std::filesystem::path& dir) {
  ProcessOptions rm;
  rm.argv = {"rm", "-rf", dir.string()};
  return run_process(rm).success();
}

class SessionWorktreeTest : public SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    base = make_commit(repo.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    c1 = make_commit(repo.get(), {{"README", "base\n"}, {"src/a.txt", "one\n"}}, {base}, std::nullopt,
                     kind_message("checkpoint 1"));
    c2 = make_commit(repo.get(), {{"README", "base\n"}, {"src/a.txt", "two\n"}, {"src/b.txt", "b\n"}}, {c1},
                     std::nullopt, kind_message("checkpoint 2"));
    add_session(sid);
  }

  // A record and the line "lllllllllllll" at c2 for the session.
  void add_session(const std::string& s) {
    ruzorivuv::SessionMeta meta;
    meta.short_sid = s;
    meta.source = "new";
    ruzorivuv::session_meta::write_to_repo(repo.get(), s, meta, "session meta");
    set_ref(repo.get(), ruzorivuv::worktree::line_ref_name(s, "lllllllllllll"), c2);
  }

  std::string line(const std::string& id) { return ruzorivuv::worktree::line_ref_name(sid, id); }
  std::filesystem::path worktree_of(const std::string& s) { return store_home / "w" / s; }

  // A payload for the checkpoint holding one scrollback text.
  void payload_with_scrollback_for(const std::string& s, const git_oid& cp, const std::string& text) {
    TempDir d;
    write_file(d.path() / "scrollback", text);
    ruzorivuv::vorn::write_payload_ref_from_state_dir(repo.get(), d.path(), s, cp);
  }
  void payload_with_scrollback(const git_oid& cp, const std::string& text) { payload_with_scrollback_for(sid, cp, text); }

  // HEAD of the session worktree as its administration entry holds it.
  std::string worktree_head(const std::string& s) { return read_file(bare / "worktrees" / s / "HEAD"); }
  std::string worktree_head() { return worktree_head(sid); }
  void set_worktree_head(const std::string& s, const std::string& target) {
    write_file(bare / "worktrees" / s / "HEAD", "ref: " + target + "\n");
  }

  // Everything a no-op call leaves exactly as it was.
  struct Snapshot {
    std::map<std::string, std::string> refs;
    std::set<std::string> w_entries, admin_entries;
    std::string head;
    ino_t inode = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() { return snapshot(sid); }
  Snapshot snapshot(const std::string& s_id) {
    Snapshot s;
    git_strarray names{};
    EXPECT_EQ(git_reference_list(&names, repo.get()), 0);
    for (size_t i = 0; i < names.count; ++i) {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, repo.get(), names.strings[i]) != 0) continue;
      s.refs[names.strings[i]] = git_reference_type(r) == GIT_REFERENCE_SYMBOLIC
                                     ? git_reference_symbolic_target(r)
                                     : environment::oid_to_hex(*git_reference_target(r));
      git_reference_free(r);
    }
    git_strarray_dispose(&names);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store_home / "w", ec)) {
      s.w_entries.insert(e.path().filename().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(bare / "worktrees", ec)) {
      s.admin_entries.insert(e.path().filename().string());
    }
    s.head = worktree_head(s_id);
    struct stat st {};
    if (::stat(worktree_of(s_id).c_str(), &st) == 0) s.inode = st.st_ino;
    return s;
  }

  std::filesystem::path store_home = home.home() / ".vornelith";
  git_oid base{}, c1{}, c2{};
};

}  // namespace vornelith::testing
