// A test program for the kill test: runs one sync flow on a store and kills itself with SIGKILL
// at the N-th sync point (before a ref write, around a push), or is killed from outside at a
// random time. Writes "points=<count>" to the report file when it ends normally.
//
//   sync_kill_helper <publish|fetch|fetch-then-publish> <bare> <origin> <sid> <branch> <kill at, 0: never>
//                    <report file> [libgit2]

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/sync_points.hpp"

using namespace vornelith::ruzorivuv;

int main(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: sync_kill_helper <mode> <bare> <origin> <sid> <branch> <kill at> <report> [libgit2]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path bare = argv[2];
  const std::string origin = argv[3];
  const std::string sid = argv[4];
  const std::string branch = argv[5];
  const long kill_at = std::strtol(argv[6], nullptr, 10);
  const std::string report = argv[7];
  vornelith::environment::git_cli::Options git;
  if (argc > 8 && std::string(argv[8]) == "libgit2") git.program = std::filesystem::path();

  std::atomic<long> points{0};
  sync_points::ScopedObserver observer([&](std::string_view) {
    if (++points == kill_at) ::kill(::getpid(), SIGKILL);
  });
  try {
    if (mode == "fetch" || mode == "fetch-then-publish") {
      if (auto failure = bare_fetch::fetch_ruzorivuv_bare_repo(bare, origin, std::nullopt, git)) {
        std::cerr << "fetch failed: " << *failure << "\n";
        return 1;
      }
    }
    if (mode == "publish" || mode == "fetch-then-publish") {
      publish::publish_session(bare, sid, branch, publish::PublishAuth::none(), false);
    }
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
  std::ofstream(report) << "points=" << points.load() << "\n";
  return 0;
}
