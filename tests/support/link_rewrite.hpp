#pragma once
// A git link file (a worktree's `.git`, an entry's `commondir` or `gitdir`) rewritten the way that
// hides best from a check by size and modification time: another text of the same length, its
// modification time set back, written in place (the same inode) or renamed over. Its text names
// the root directory ("gitdir: ////\n", "////\n").

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"

namespace vornelith::testing {

enum class Rewrite { InPlace, RenamedOver };

inline const char* rewrite_name(Rewrite how) { return how == Rewrite::InPlace ? "in place" : "renamed over"; }

// Returns the text written; fails the test where the rewrite did not keep size and time.
inline std::string rewrite_keeping_size_and_mtime(const std::filesystem::path& file, Rewrite how) {
  struct stat before {};
  EXPECT_EQ(::lstat(file.c_str(), &before), 0) << file;
  const std::string text = fs::read_file(file);
  const std::string prefix = text.starts_with("gitdir: ") ? "gitdir: " : "";
  if (text.size() < prefix.size() + 2) {
    ADD_FAILURE() << file << " is too short to rewrite: " << text;
    return text;
  }
  const std::string hostile = prefix + std::string(text.size() - prefix.size() - 1, '/') + "\n";
  const std::filesystem::path target = how == Rewrite::InPlace ? file : std::filesystem::path(file.string() + ".new");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << target;
  if (fd < 0) return text;
  EXPECT_EQ(::pwrite(fd, hostile.data(), hostile.size(), 0), static_cast<ssize_t>(hostile.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  if (how == Rewrite::RenamedOver) EXPECT_EQ(::rename(target.c_str(), file.c_str()), 0);
  struct stat after {};
  EXPECT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino == before.st_ino, how == Rewrite::InPlace);
  EXPECT_NE(hostile, text);
  return hostile;
}

}  // namespace vornelith::testing
