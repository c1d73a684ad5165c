#include "file_sync/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vornelith::file_sync {

namespace stdfs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF;
constexpr int kStopReads = 32;

}  // namespace

RecursiveWatcher::RecursiveWatcher(Handler on_event, ErrorHandler on_error)
    : on_event_(std::move(on_event)), on_error_(std::move(on_error)) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    int err = errno;
    ::close(inotify_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] { run(); });
}

RecursiveWatcher::~RecursiveWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void RecursiveWatcher::watch(const stdfs::path& root) { add_tree(root, true); }

void RecursiveWatcher::add_tree(const stdfs::path& dir, bool report_root_failure) {
  auto add = [&](const stdfs::path& d) -> int {
    int wd = ::inotify_add_watch(inotify_fd_, d.c_str(), kMask);
    if (wd >= 0) {
      std::lock_guard lock(mutex_);
      dirs_[wd] = d;
    }
    return wd;
  };
  if (add(dir) < 0) {
    int err = errno;
    if (report_root_failure) throw std::system_error(err, std::generic_category(), dir.string());
    on_error_(dir.string() + ": " + std::generic_category().message(err));
    return;
  }
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_directory(st) && !it->is_symlink(st)) {
      if (add(it->path()) < 0) on_error_(it->path().string() + ": " + std::generic_category().message(errno));
    } else if (!report_root_failure) {
      // A directory that appeared while watching may have received files before its watch was in
      // place ("mkdir -p a/b && echo > a/b/.env"): they are reported as created.
      on_event_({WatchEvent::Kind::Create, it->path()});
    }
  }
}

void RecursiveWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      on_error_(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents) {
      // What changed before the stop is still handed over: a watcher is stopped once its
      // successor watches, and a change made before that one's watch reaches only this one.
      // The kernel's queue holds a few of these reads at most; one kept filling ends anyway.
      for (int reads = 0; reads < kStopReads && read_events(buf, sizeof buf) > 0; ++reads) {
      }
      return;
    }
    if (read_events(buf, sizeof buf) < 0) return;
  }
}

ssize_t RecursiveWatcher::read_events(char* buf, size_t size) {
  ssize_t n = ::read(inotify_fd_, buf, size);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    on_error_(std::string("read: ") + std::strerror(errno));
    return -1;
  }
  for (char* p = buf; p < buf + n;) {
    auto* e = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + e->len;
    if (e->mask & IN_Q_OVERFLOW) {
      on_error_("event queue overflowed");
      continue;
    }
    stdfs::path dir;
    {
      std::lock_guard lock(mutex_);
      auto it = dirs_.find(e->wd);
      if (it == dirs_.end()) continue;
      dir = it->second;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF)) {
        if (e->mask & IN_IGNORED) dirs_.erase(it);
        continue;
      }
    }
    stdfs::path path = e->len > 0 ? dir / e->name : dir;
    if (e->mask & IN_ISDIR) {
      // A new directory is watched in turn; directory events themselves are not reported.
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, false);
      continue;
    }
    if (e->mask & IN_CREATE) {
      on_event_({WatchEvent::Kind::Create, path});
    } else if (e->mask & IN_MODIFY) {
      on_event_({WatchEvent::Kind::Modify, path});
    } else if (e->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      on_event_({WatchEvent::Kind::Rename, path});
    } else if (e->mask & IN_DELETE) {
      on_event_({WatchEvent::Kind::Remove, path});
    }
  }
  return n;
}

}  // namespace vornelith::file_sync
