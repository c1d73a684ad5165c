#pragma once
// Opened repositories kept between calls for checkouts asked about over and over (the tool
// server's status and timeline calls, several a second per agent). Opening a repository reads
// and parses every configuration file; a kept one is lent again only while the files it was
// opened from are unchanged on disk (its `.git` entry, git and common directories, the
// configuration files libgit2 read and every file they include, whatever the include's
// condition), else it is dropped and the path opened afresh; one whose configuration includes a
// file the pool cannot stamp is not kept at all. References,
// objects and the index are read from disk on every use in any case. Each repository is lent to
// one caller at a time: a libgit2 repository is never used by two threads at once.

#include <memory>
#include <string>

#include "environment/git2.hpp"

namespace vornelith::environment {

struct RepositoryStamps;

// A repository lent by the pool; dropped instead of given back, it is simply freed.
struct TakenRepository {
  RepoPtr repo;
  std::shared_ptr<const RepositoryStamps> stamps;  // what it was opened from; null: not to be kept
};

class RepositoryPool {
 public:
  // The repository at exactly `path` (as GitService::open: parents not searched): a kept one
  // still the same on disk, else opened now. Throws Error::git as GitService::open does.
  TakenRepository take(const std::string& path);
  // Keeps the repository taken for `path` for the next take of it; its index is dropped first (a
  // caller may have set one of its own). One whose files were changing while it was opened is
  // freed instead.
  void give_back(const std::string& path, TakenRepository taken);
};

// The process's one pool.
RepositoryPool& repository_pool();

}  // namespace vornelith::environment
