#include "environment/door_trace.hpp"

#include <limits.h>
#include <unistd.h>

namespace vornelith::environment::door_trace {

namespace stdfs = std::filesystem;

namespace {

thread_local Trace* tracing = nullptr;

constexpr int kMostLinkHops = 8;
// The kernel stamps change times from a clock that lags the real one by up to a tick.
constexpr long long kMarginNs = 20'000'000;

Stamp read_stamp(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.nlink = st.st_nlink;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The stamp of `path` in the trace at no less than `level`, read now when new.
const Stamp& stamp(Trace& trace, const std::string& path, Level level) {
  auto [it, fresh] = trace.stamps.try_emplace(path);
  if (fresh) it->second = read_stamp(path);
  if (it->second.level < level) it->second.level = level;
  return it->second;
}

void note_at(Trace& trace, const stdfs::path& path, Level level, bool follow, int hops, struct stat* st);

// Where the link at `link` leads, followed too.
void follow_link(Trace& trace, const stdfs::path& link, Level level, int hops) {
  if (hops >= kMostLinkHops) {
    trace.keepable = false;
    return;
  }
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
    trace.keepable = false;  // replaced meanwhile, or too long to follow
    return;
  }
  stdfs::path target(std::string(buffer, static_cast<size_t>(n)));
  if (target.is_relative()) target = link.parent_path() / target;
  note_at(trace, target, level, true, hops + 1, nullptr);
}

void note_at(Trace& trace, const stdfs::path& path, Level level, bool follow, int hops, struct stat* st) {
  if (path.is_relative()) {
    trace.keepable = false;
    return;
  }
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty()) parts.push_back(part.string());
  std::string at = path.root_path().string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (at.empty() || at.back() != '/') at += '/';
    at += parts[i];
    const bool last = i + 1 == parts.size();
    const Stamp& s = stamp(trace, at, last ? level : Level::Identity);
    if (S_ISLNK(s.mode) && s.present && (!last || follow)) follow_link(trace, at, last ? level : Level::Identity, hops);
    // The caller is told what was stamped: the verdict is then of what the stamps hold.
    if (last && st) {
      *st = {};
      st->st_mode = s.present ? s.mode : 0;
      st->st_nlink = s.nlink;
    }
  }
  if (parts.empty()) {
    const Stamp& s = stamp(trace, at, level);
    if (st) {
      *st = {};
      st->st_mode = s.present ? s.mode : 0;
    }
  }
}

}  // namespace

bool Stamp::same_as(const Stamp& now) const {
  if (present != now.present) return false;
  if (!present) return true;
  if (dev != now.dev || ino != now.ino || (mode & S_IFMT) != (now.mode & S_IFMT)) return false;
  if (with_ctime && !same_time(ctime, now.ctime)) return false;
  if (level == Level::Identity) return true;
  // A directory's link count is its number of subdirectories: asked about, only its type counts.
  if (mode != now.mode || (!S_ISDIR(mode) && nlink != now.nlink)) return false;
  if (level == Level::Shape) return true;
  return size == now.size && same_time(mtime, now.mtime) && same_time(ctime, now.ctime);
}

Trace::Trace() { ::clock_gettime(CLOCK_REALTIME, &started); }

Scope::Scope(Trace& trace) : previous_(tracing) { tracing = &trace; }
Scope::~Scope() { tracing = previous_; }

bool note(const stdfs::path& path, Level level, bool follow, struct stat* st) {
  if (!tracing) {
    if (st && ::lstat(path.c_str(), st) != 0) st->st_mode = 0;
    return !st || st->st_mode != 0;
  }
  note_at(*tracing, path, level, follow, 0, st);
  return !st || st->st_mode != 0;
}

void not_keepable() {
  if (tracing) tracing->keepable = false;
}

bool settle(Trace& trace, const std::vector<stdfs::path>& places) {
  if (!trace.keepable) return false;
  std::vector<std::string> own;
  for (const auto& place : places)
    if (!place.empty()) own.push_back(place.lexically_normal().string());
  // `path` is one of the places or a directory above one.
  auto above_a_place = [&](const std::string& path) {
    for (const std::string& place : own) {
      if (place == path) return true;
      if (place.size() > path.size() && place.compare(0, path.size(), path) == 0 &&
          (path.back() == '/' || place[path.size()] == '/'))
        return true;
    }
    return false;
  };
  for (auto& [path, s] : trace.stamps) {
    s.with_ctime = s.level == Level::Full || !above_a_place(stdfs::path(path).lexically_normal().string());
    if (!s.present || !s.with_ctime) continue;
    const long long after_start = (static_cast<long long>(s.ctime.tv_sec) - trace.started.tv_sec) * 1'000'000'000LL +
                                  (s.ctime.tv_nsec - trace.started.tv_nsec);
    if (after_start > -kMarginNs) return false;
  }
  return true;
}

bool unchanged(const Trace& trace) {
  for (const auto& [path, s] : trace.stamps)
    if (!s.same_as(read_stamp(path))) return false;
  return true;
}

}  // namespace vornelith::environment::door_trace
