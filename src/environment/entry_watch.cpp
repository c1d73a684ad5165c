#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/inotify_events.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "environment/agent_entry.hpp"

namespace vornelith::environment::agent_entry {

namespace {

namespace stdfs = std::filesystem;

auto logger() { return log::get("vornelith::git"); }

// What is watched of a session: its worktree (for its `.git`), its store entry and its agent's
// own git directory, each with the names in it that matter.
enum Dir : size_t { kWorktree = 0, kEntry = 1, kOwn = 2 };
constexpr size_t kDirs = 3;

// `links`: the agent can rewrite the worktree's `.git` and its own git directory's links (no mount
// namespace makes them read-only to it).
bool matters(size_t dir, std::string_view name, bool links) {
  switch (dir) {
    case kWorktree: return links && name == ".git";
    // The entry's links are the program's alone: written back at its every opening.
    case kEntry: return name == "HEAD" || name == "index";
    default:
      // git's locks let go (a copy owed waits for them), and its links.
      return name == "HEAD.lock" || name == "index.lock" || (links && (name == "commondir" || name == "gitdir"));
  }
}

// The one watcher of every sandboxed session's git places: a thread of its own over one inotify
// descriptor, started at the first watch and kept for the program's life.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* watcher = new Watcher;  // never destroyed: the thread outlives static objects
    return *watcher;
  }

  void add(const git_door::SessionRecord& record, bool links) {
    std::lock_guard lock(mutex_);
    if (!started_) start();
    Place& place = places_[record.short_sid];
    place.record = record;
    place.links = links;
    place.store_home = paths::store_home();
    arm(record.short_sid, place);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // An agent rewriting a link in a loop gets it written back (and the session's log told) this often
  // at most.
  static constexpr auto kLeast = std::chrono::milliseconds(100);
  // How often a directory that could not be watched (not there yet, made again) is tried again.
  static constexpr auto kRearm = std::chrono::seconds(2);

  struct Place {
    git_door::SessionRecord record;
    bool links = false;
    stdfs::path store_home;  // read here, on the program's thread: the watch's reads no environment
    std::array<int, kDirs> wds{-1, -1, -1};
    std::optional<Clock::time_point> due;
    Clock::time_point last{};
  };

  stdfs::path dir_of(const Place& place, size_t dir) const {
    switch (dir) {
      case kWorktree: return place.record.work_tree;
      case kEntry: return entry_of(place.record);
      default: return place_of(place.record);
    }
  }

  void start() {
    started_ = true;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      logger()->warn("git: no inotify ({}): a sandboxed session's git links are written back at its program's steps "
                     "and at each start only",
                     std::strerror(errno));
      return;
    }
    // At the process's exit no look runs any more, nor is one left running: the handlers registered
    // before this one (OpenSSL's clean-up, in a program that asks for it) and the static objects
    // made before it are gone only after it.
    std::atexit([] { get().end(); });
    std::thread([this] { run(); }).detach();
  }

  // Taken for good: the thread waits for it at its next look without end, its own state (OpenSSL's
  // per-thread one among it) still its own, never let go of by a thread ending after the clean-up.
  void end() { looking_.lock(); }

  // Each directory not watched yet, opened with no link followed at its place and watched through
  // its descriptor.
  void arm(const std::string& sid, Place& place) {
    if (inotify_ < 0) return;
    for (size_t d = 0; d < kDirs; ++d) {
      if (place.wds[d] >= 0 || (d == kWorktree && !place.links)) continue;
      fs::UniqueFd opened(::open(dir_of(place, d).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (opened.get() < 0) continue;
      const std::string proc = "/proc/self/fd/" + std::to_string(opened.get());
      const int wd = ::inotify_add_watch(inotify_, proc.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CREATE |
                                             IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
      if (wd < 0) continue;
      place.wds[d] = wd;
      by_wd_[wd] = {sid, d};
      // Made since the last look: what changed meanwhile is looked at now.
      note(place);
    }
  }

  void note(Place& place) {
    const auto at = std::max(Clock::now(), place.last + kLeast);
    if (!place.due || at < *place.due) place.due = at;
  }

  void take_events() {
    std::lock_guard lock(mutex_);
    inotify::each_event(inotify_, [this](const struct inotify_event& event) {
      if (event.mask & IN_Q_OVERFLOW) {
        for (auto& [sid, place] : places_) note(place);
        return;
      }
      auto watched = by_wd_.find(event.wd);
      if (watched == by_wd_.end()) return;
      const auto [sid, dir] = watched->second;
      auto place = places_.find(sid);
      if (event.mask & IN_IGNORED) {
        // The directory went (or was replaced): watched again once one is there.
        by_wd_.erase(watched);
        if (place != places_.end()) place->second.wds[dir] = -1;
        return;
      }
      if (place == places_.end() || event.len == 0) return;
      if (matters(dir, std::string_view(event.name), place->second.links)) note(place->second);
    });
  }

  void run() {
    auto last_rearm = Clock::now();
    while (true) {
      std::optional<Clock::duration> wait;
      auto sooner = [&](Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& [sid, place] : places_) {
          if (place.due) sooner(*place.due - now);
          for (size_t d = 0; d < kDirs; ++d)
            if (place.wds[d] < 0 && (d != kWorktree || place.links)) sooner(last_rearm + kRearm - now);
        }
      }
      const int timeout =
          wait ? static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wait).count())) : -1;
      struct pollfd fd {inotify_, POLLIN, 0};
      if (::poll(&fd, 1, timeout) > 0 && (fd.revents & POLLIN)) take_events();
      std::vector<Place> due;
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [sid, place] : places_) {
          if (place.due && now >= *place.due) {
            place.due.reset();
            place.last = now;
            due.push_back(place);
          }
        }
        if (now - last_rearm >= kRearm) {
          last_rearm = now;
          for (auto& [sid, place] : places_) arm(sid, place);
        }
      }
      std::lock_guard looking(looking_);
      for (const auto& place : due) look(place);
    }
  }

  // The session's links written back from its record, and its agent's HEAD and index brought into
  // step with its entry's.
  static void look(const Place& place) {
    if (place.links) {
      try {
        git_door::write_back_links(place.record.work_tree, place.store_home, /*entry_too=*/false);
      } catch (const std::exception& e) {
        logger()->warn("git: session {}: its git links are not written back: {}", place.record.short_sid, e.what());
      }
    }
    follow(place.record);
  }

  std::mutex mutex_;
  std::mutex looking_;  // held by the looks; the exit takes it for good
  bool started_ = false;
  int inotify_ = -1;
  std::map<std::string, Place, std::less<>> places_;     // by short id
  std::map<int, std::pair<std::string, size_t>> by_wd_;  // watch -> session, directory
};

}  // namespace

void watch(const git_door::SessionRecord& record, bool links) { Watcher::get().add(record, links); }

}  // namespace vornelith::environment::agent_entry
