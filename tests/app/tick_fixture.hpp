#pragma once
// Shared pieces of the background-tick tests: a virtual clock, real git repositories driven
// through the git program, and an application state over a real database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/background_tick.hpp"
#include "common/subprocess.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app::tick_testing {

namespace stdfs = std::filesystem;

// Time moves only when a sleep reaches its deadline or a test moves it.
class VirtualClock final : public TickClock {
 public:
  TickTime now() override { return now_; }
  bool sleep_until(TickTime deadline, std::stop_token stop) override {
    if (stop.stop_requested() || sleeps_left_ == 0) return false;
    --sleeps_left_;
    if (deadline > now_) now_ = deadline;
    return true;
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }
  void allow_sleeps(int n) { sleeps_left_ = n; }
  double seconds() const { return std::chrono::duration<double>(now_ - TickTime{}).count(); }

 private:
  TickTime now_{};
  int sleeps_left_ = 1 << 30;
};

inline std::string git(const stdfs::path& dir, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main",
                  "-c", "protocol.file.allow=always"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto result = run_process(options);
  if (!result.success()) ADD_FAILURE() << "git failed in " << dir << ": " << result.err;
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) result.out.pop_back();
  return result.out;
}

inline void commit(const stdfs::path& repo, const std::string& file, const std::string& content) {
  stdfs::create_directories((repo / file).parent_path());
  std::ofstream(repo / file, std::ios::binary) << content;
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "change " + file});
}

// The events emitted since the last drain: name and payload text.
inline std::vector<std::pair<std::string, std::string>> drain_events(events::Receiver& rx) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto item = rx.try_recv()) out.emplace_back(item->name, item->payload_json);
  return out;
}

// A bare "remote" with one commit on main, and a clone of it at `work`.
inline void remote_and_clone(const stdfs::path& remote, const stdfs::path& work) {
  stdfs::create_directories(remote);
  git(remote, {"init", "-q", "--bare"});
  stdfs::create_directories(work);
  git(work, {"init", "-q"});
  commit(work, "README", "hello\n");
  git(work, {"remote", "add", "origin", remote.string()});
  git(work, {"push", "-q", "origin", "main"});
  git(work, {"fetch", "-q", "origin"});
}

}  // namespace vornelith::app::tick_testing
