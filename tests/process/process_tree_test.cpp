// Holding a tree of processes still: a shell, its children and their children are stopped with
// their root, stay stopped while the hold lasts and go on once it is dropped; a root that is gone
// stops nothing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/process_tree.hpp"

namespace vornelith::process {
namespace {

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ready();
}

// Every process below `root` (by the parents /proc names), the root too.
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

TEST(ProcessTree, EveryProcessBelowTheRootsStopsUntilTheHoldIsDropped) {
  // sh -> (sh -> sleep) and sh -> sleep: three levels below the root, all counting on.
  pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    ::execl("/bin/sh", "sh", "-c", "(sleep 30 & sleep 30; wait) & sleep 30 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] { return tree_of(root).size() >= 5; })) << tree_of(root).size();
  const std::vector<pid_t> tree = tree_of(root);
  {
    auto held = stop_trees({root});
    for (pid_t pid : tree) EXPECT_EQ(state_of(pid), 'T') << pid;
    EXPECT_GE(held->pids().size(), tree.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t pid : tree) EXPECT_EQ(state_of(pid), 'T') << pid << " went on while held";
  }
  for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return state_of(pid) != 'T'; })) << pid << " stays stopped";
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(root, &status, 0);
}

TEST(ProcessTree, RootsThatAreGoneAreLeftOut) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  auto held = stop_trees({gone, -1, 0});
  EXPECT_TRUE(held->pids().empty());
}

}  // namespace
}  // namespace vornelith::process
