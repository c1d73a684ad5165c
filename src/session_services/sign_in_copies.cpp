#include "session_services/sign_in_copies.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/beneath.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/inotify_events.hpp"
#include "common/log.hpp"
#include "session_services/sign_in_renewal.hpp"

namespace vornelith::session_services::sign_in_copies {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::sandbox"); }

using fs::beneath::Root;

constexpr unsigned kPrivate = 0700;

// One check or start at a time, over every session: each reads a few small files.
std::mutex& sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Per copy: the user's file as the copy was last given it (or as the program last wrote it), and
// the copy as the program last judged it, each by its SHA-256 (a copy that cannot be read, by why).
struct Mark {
  std::string user;
  std::string seen;
};
using Record = std::map<std::string, Mark>;

Record load(const stdfs::path& file) {
  Record out;
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return out;
  try {
    const codec::Json json = codec::Json::parse(fs::read_file(file));
    for (const auto& [rel, mark] : json.items())
      out[rel] = Mark{mark.at("user").get<std::string>(), mark.at("seen").get<std::string>()};
  } catch (const std::exception& e) {
    // Taken anew at the next start; nothing is carried back meanwhile.
    logger()->warn("Sign-in copies: the record {} is unreadable ({}): started afresh", file.string(), e.what());
    out.clear();
  }
  return out;
}

void save(const stdfs::path& file, const Record& record) {
  codec::Json json = codec::Json::object();
  for (const auto& [rel, mark] : record) json[rel] = {{"user", mark.user}, {"seen", mark.seen}};
  fs::create_private_dirs(file.parent_path());
  fs::atomic_write(file, json.dump(2) + "\n");
}

// The session's copy as found: its bytes (a regular file within the bound), else why not.
struct Found {
  std::optional<std::string> bytes;
  std::string why;

  std::string mark() const { return bytes ? sha256_hex(*bytes) : "(" + why + ")"; }
};

Found read_copy(const Copies& copies, const File& file) {
  try {
    auto bytes = Root(copies.dir).read_regular(file.rel, sign_in::kMostBytes);
    if (!bytes) return {std::nullopt, "absent"};
    return {std::move(bytes), ""};
  } catch (const fs::beneath::Error& e) {
    if (e.is_link()) return {std::nullopt, "a link, or behind one"};
    return {std::nullopt, e.code().value() == EFBIG ? "too large" : e.code().message()};
  }
}

// The user's own file (the user's links followed), or nothing where there is none; throws when it
// cannot be read.
std::optional<std::string> read_user(const stdfs::path& path) {
  std::error_code ec;
  auto status = stdfs::status(path, ec);
  if (ec || !stdfs::exists(status)) return std::nullopt;
  if (stdfs::is_regular_file(status) && stdfs::file_size(path, ec) > sign_in::kMostBytes)
    throw fs::FsError(path.string() + " is larger than a sign-in file", std::make_error_code(std::errc::file_too_large));
  return fs::read_file(path);
}

// Over the user's file where it lies (a link of the user's to it stays), atomically, with the mode
// it had.
void write_user(const stdfs::path& path, const std::string& bytes) {
  std::error_code ec;
  stdfs::path target = stdfs::canonical(path, ec);
  if (ec) target = path;
  struct stat st {};
  fs::atomic_write(target, bytes, ::stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600);
}

// A renewal the program makes for one copy, judged under the lock and made outside it.
struct Pending {
  const File* file;
  std::string user;  // the user's file as judged
  std::string copy;  // the copy as judged
  sign_in::Renewal renewal;
  std::string spent;  // the refresh token's SHA-256
  std::optional<sign_in::Answer> answer;
  std::optional<sign_in_renewal::Failure> failure;
};

// The copies whose renewal is being made, by record and copy: a second look meanwhile leaves them.
std::set<std::pair<std::string, std::string>>& in_flight() {
  static std::set<std::pair<std::string, std::string>> renewing;
  return renewing;
}

using Clock = std::chrono::steady_clock;

std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

PacingClock& clock_slot() {
  static PacingClock clock;
  return clock;
}

Clock::time_point pacing_now() {
  std::lock_guard lock(clock_mutex());
  return clock_slot() ? clock_slot()() : Clock::now();
}

// What a session's renewals have cost the endpoint, under the sync lock. Kept in memory: only a
// restart of the program, which no agent makes, starts it afresh.
struct Pace {
  std::optional<Clock::time_point> next;  // no renewal of the session's copies before this
  int failures = 0;                       // renewals since the last one written over the user's file
  bool waiting = false;                   // a renewal waits for `next`
  std::optional<Clock::time_point> told;  // the pause the session's log was told of
};

// By session: the directory of its records.
std::map<std::string, Pace>& paces() {
  static auto* by_session = new std::map<std::string, Pace>;  // never destroyed: a renewal may outlive static objects
  return *by_session;
}

Pace& pace_of(const Copies& copies) { return paces()[copies.record.parent_path().string()]; }

// By record and copy: the refresh tokens (their SHA-256) the endpoint answered, the newest last.
constexpr size_t kAnsweredKept = 64;
std::map<std::pair<std::string, std::string>, std::deque<std::string>>& answered() {
  static std::map<std::pair<std::string, std::string>, std::deque<std::string>> by_copy;
  return by_copy;
}

// The pause after `failures` renewals in a row that did not end over the user's file.
Clock::duration pause_after(int failures) {
  Clock::duration pause = kRenewalPause;
  for (int i = 0; i < failures && pause < kLongestRenewalPause; ++i) pause *= 2;
  return std::min<Clock::duration>(pause, kLongestRenewalPause);
}

void sooner(std::optional<Clock::duration>& again, Clock::duration d) {
  d = std::max<Clock::duration>(d, Clock::duration::zero());
  again = again ? std::min(*again, d) : d;
}

int64_t whole_seconds(Clock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

void tell(const Copies& copies, const std::string& line) {
  if (!copies.tell) return;
  try {
    copies.tell(line);
  } catch (const std::exception& e) {
    logger()->warn("Sign-in copies: {}: the session's log could not be told: {}", copies.owner, e.what());
  }
}

// What the user reads of a copy that changed, named by the user's file it was taken from.
std::string told(const File& file, const std::string& what) {
  return "Sign-in: the session's copy of " + file.user.string() + " " + what;
}

// Each copy changed since the program last looked, judged; the renewals to make returned (within
// the session's pacing: one that must wait stays unjudged, `again` how soon it is due).
std::vector<Pending> judge_locked(const Copies& copies, Record& record, bool& changed,
                                  std::optional<Clock::duration>& again) {
  std::vector<Pending> pending;
  for (const File& file : copies.files) {
    auto mark = record.find(file.rel);
    if (mark == record.end()) continue;  // nothing the program gave: nothing to carry back
    if (in_flight().count({copies.record.string(), file.rel})) continue;
    const Found found = read_copy(copies, file);
    const std::string now = found.mark();
    if (now == mark->second.user || now == mark->second.seen) continue;
    const std::string name = file.user.string();
    if (!found.bytes) {
      mark->second.seen = now;
      changed = true;
      logger()->warn("Sign-in copies: {}: the copy of {} is {}: the user's file stays as it is", copies.owner, name,
                     found.why);
      continue;
    }
    std::optional<std::string> user;
    try {
      user = read_user(file.user);
    } catch (const std::exception& e) {
      logger()->warn("Sign-in copies: {}: {} is unreadable ({}): the copy's change is not carried back", copies.owner,
                     name, e.what());
      mark->second.seen = now;
      changed = true;
      continue;
    }
    if (!user || sha256_hex(*user) != mark->second.user) {
      logger()->warn("Sign-in copies: {}: the copy of {} changed, but so did the user's file since the session took "
                     "it: not carried back",
                     copies.owner, name);
      mark->second.seen = now;
      changed = true;
      continue;
    }
    const sign_in::Judgement judged = sign_in::judge(file.format, *user, *found.bytes);
    for (const auto& why : judged.refused) {
      logger()->warn("Sign-in copies: {}: the copy of {} {}: not carried back", copies.owner, name, why);
      tell(copies, told(file, why + ": not carried back to the user's file"));
    }
    for (const auto& why : judged.kept) {
      logger()->info("Sign-in copies: {}: the copy of {} {}", copies.owner, name, why);
      tell(copies, told(file, why));
    }
    if (!judged.renewal) {
      if (judged.refused.empty() && judged.kept.empty())
        logger()->info("Sign-in copies: {}: the copy of {} changed (no new refresh token): it stays the session's",
                       copies.owner, name);
      mark->second.seen = now;
      changed = true;
      continue;
    }
    // Never the same token twice: the endpoint spent it, or refused it for good.
    std::string spent = sha256_hex(judged.renewal->refresh_token);
    const auto& sent = answered()[{copies.record.string(), file.rel}];
    if (std::find(sent.begin(), sent.end(), spent) != sent.end()) {
      const std::string why = "holds a refresh token the program has renewed with already (spent or refused)";
      logger()->warn("Sign-in copies: {}: the copy of {} {}: not renewed again", copies.owner, name, why);
      tell(copies, told(file, why + ": not renewed again, not carried back to the user's file"));
      mark->second.seen = now;
      changed = true;
      continue;
    }
    Pace& pace = pace_of(copies);
    const auto at = pacing_now();
    if (pace.next && at < *pace.next) {
      sooner(again, *pace.next - at);
      pace.waiting = true;
      if (pace.told != pace.next) {
        pace.told = pace.next;
        const std::string why = fmt::format(
            "holds a renewal the program makes in {} s: it renews a session's sign-in at most once every {} s, twice "
            "as long after each renewal that did not reach the user's file, up to {} min",
            whole_seconds(*pace.next - at), kRenewalPause.count(), kLongestRenewalPause.count() / 60);
        logger()->info("Sign-in copies: {}: the copy of {} {}", copies.owner, name, why);
        tell(copies, told(file, why));
      }
      continue;  // looked at again when due
    }
    // The session's next renewal waits this one's pause at least.
    pace.next = at + pause_after(pace.failures);
    pace.waiting = false;
    in_flight().insert({copies.record.string(), file.rel});
    pending.push_back(
        Pending{&file, *user, *found.bytes, *judged.renewal, std::move(spent), std::nullopt, std::nullopt});
  }
  return pending;
}

// How a renewal the program made ended, for the session's pacing.
enum class Outcome {
  written,  // over the user's file
  answered, // by the endpoint (tokens of its own, or refused for good), not over the user's file
  unreached // not by the endpoint: tried again
};

// The session's pacing after a renewal; `again` how soon an unreached one is tried again.
void paced(const Copies& copies, const Pending& p, Outcome outcome, std::optional<Clock::duration>& again) {
  Pace& pace = pace_of(copies);
  if (outcome != Outcome::unreached) {
    auto& sent = answered()[{copies.record.string(), p.file->rel}];
    sent.push_back(p.spent);
    if (sent.size() > kAnsweredKept) sent.pop_front();
  }
  pace.failures = outcome == Outcome::written ? 0 : std::min(pace.failures + 1, 32);
  const auto pause = pause_after(pace.failures);
  pace.next = pacing_now() + pause;
  if (outcome == Outcome::unreached) {
    pace.waiting = true;
    sooner(again, pause);
  }
}

// A renewal's answer written where it goes: over the copy, and over the user's file where the
// answer names the user's account and the user's file is still what was judged.
Outcome apply_one(const Copies& copies, Record& record, Pending& p) {
  const File& file = *p.file;
  const bool unreached = p.failure && p.failure->transient();
  auto mark = record.find(file.rel);
  if (mark == record.end()) return p.answer || !unreached ? Outcome::answered : Outcome::unreached;
  const std::string name = file.user.string();
  if (p.failure) {
    logger()->warn("Sign-in copies: {}: the program's renewal of the copy of {} failed: {}: not carried back{}",
                   copies.owner, name, p.failure->what(), unreached ? " (tried again after a pause)" : "");
    tell(copies, told(file, std::string("holds a renewal the program could not bind to the user's account (") +
                                p.failure->what() + "): not carried back to the user's file" +
                                (unreached ? " (tried again after a pause)" : "")));
    if (!unreached) mark->second.seen = sha256_hex(p.copy);
    return unreached ? Outcome::unreached : Outcome::answered;
  }
  const Found found = read_copy(copies, file);
  std::optional<std::string> user;
  try {
    user = read_user(file.user);
  } catch (const std::exception& e) {
    logger()->warn("Sign-in copies: {}: {} is unreadable ({}): the renewal goes to the copy alone", copies.owner, name,
                   e.what());
  }
  const bool user_unchanged = user && sha256_hex(*user) == mark->second.user;
  std::optional<sign_in::Bound> bound;
  if (found.bytes)
    bound = sign_in::bind(file.format, user_unchanged ? *user : p.user, *found.bytes, p.renewal, *p.answer,
                          std::chrono::system_clock::now());
  if (!bound) {
    // The agent wrote its copy again meanwhile: its newer sign-in stands.
    logger()->warn("Sign-in copies: {}: the copy of {} changed while the program renewed it: the renewal is dropped",
                   copies.owner, name);
    mark->second.seen = sha256_hex(p.copy);
    return Outcome::answered;
  }
  if (bound->user && user_unchanged) {
    try {
      write_user(file.user, *bound->user);
      mark->second.user = sha256_hex(*bound->user);
    } catch (const std::exception& e) {
      logger()->warn("Sign-in copies: {}: {} could not be written: {}", copies.owner, name, e.what());
      bound->user.reset();
      bound->refused = std::string("the user's file could not be written: ") + e.what();
    }
  } else if (bound->user) {
    bound->user.reset();
    bound->refused = "the user's file changed meanwhile";
  }
  // The agent may have written its copy again while the user's file was written: what it wrote
  // stands (judged at the next look), never overwritten by this older renewal.
  if (read_copy(copies, file).mark() != found.mark()) {
    logger()->warn("Sign-in copies: {}: the copy of {} changed while the program renewed it: the session keeps what "
                   "it wrote",
                   copies.owner, name);
    mark->second.seen = sha256_hex(bound->copy);
  } else {
    try {
      Root(copies.dir).write(file.rel, bound->copy, {.mode = 0600, .keep_mode = false, .dir_mode = kPrivate});
      mark->second.seen = sha256_hex(bound->copy);
    } catch (const fs::beneath::Error& e) {
      logger()->warn("Sign-in copies: {}: the copy of {} could not be written ({}: {}): the session's renewal is lost",
                     copies.owner, name, e.step(), e.code().message());
      mark->second.seen = sha256_hex(p.copy);
    }
  }
  if (bound->user) {
    logger()->info("Sign-in copies: {}: the program renewed the copy of {} as the user's account and wrote it over "
                   "the user's file and the copy",
                   copies.owner, name);
    return Outcome::written;
  }
  logger()->warn("Sign-in copies: {}: the program's renewal of the copy of {}: {}: not carried back", copies.owner,
                 name, bound->refused);
  tell(copies, told(file, "holds a renewal that is not carried back to the user's file: the program renewed it, and " +
                              bound->refused + "; the session keeps it as its own"));
  return Outcome::answered;
}

// Each renewal's answer written where it goes (apply_one), and the session's pacing after it.
void apply_locked(const Copies& copies, Record& record, std::vector<Pending>& pending,
                  std::optional<Clock::duration>& again) {
  for (Pending& p : pending) {
    in_flight().erase({copies.record.string(), p.file->rel});
    Outcome outcome = Outcome::answered;
    try {
      outcome = apply_one(copies, record, p);
    } catch (const std::exception& e) {
      logger()->warn("Sign-in copies: {}: the renewal of the copy of {} is dropped: {}", copies.owner,
                     p.file->user.string(), e.what());
    }
    paced(copies, p, outcome, again);
  }
}

void save_record(const Copies& copies, const Record& record) {
  try {
    save(copies.record, record);
  } catch (const std::exception& e) {
    logger()->warn("Sign-in copies: {}: the record could not be written: {}", copies.owner, e.what());
  }
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string leaf_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

void set_pacing_clock(PacingClock clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

std::optional<std::chrono::steady_clock::duration> carry_back(const Copies& copies) {
  std::vector<Pending> pending;
  std::optional<Clock::duration> again;
  {
    std::lock_guard lock(sync_mutex());
    Record record = load(copies.record);
    bool changed = false;
    pending = judge_locked(copies, record, changed, again);
    if (changed) save_record(copies, record);
  }
  if (pending.empty()) return again;
  // The endpoint is asked without the lock: the other sessions' checks and starts go on.
  for (Pending& p : pending) {
    try {
      p.answer = sign_in_renewal::renew(p.renewal);
    } catch (const sign_in_renewal::Failure& e) {
      p.failure = e;
    } catch (const std::exception& e) {
      p.failure = sign_in_renewal::Failure(e.what(), true);
    }
  }
  std::lock_guard lock(sync_mutex());
  Record record = load(copies.record);
  apply_locked(copies, record, pending, again);
  save_record(copies, record);
  return again;
}

namespace {

// How soon a renewal of these copies' session that waits is due; nothing where none waits.
std::optional<Clock::duration> waiting_in(const Copies& copies) {
  std::lock_guard lock(sync_mutex());
  auto it = paces().find(copies.record.parent_path().string());
  if (it == paces().end() || !it->second.waiting || !it->second.next) return std::nullopt;
  return std::max<Clock::duration>(*it->second.next - pacing_now(), Clock::duration::zero());
}

}  // namespace

void take(const Copies& copies) {
  carry_back(copies);
  std::lock_guard lock(sync_mutex());
  Record record = load(copies.record);
  const Record before = record;
  for (const File& file : copies.files) {
    const std::string name = file.user.string();
    std::optional<std::string> user;
    try {
      user = read_user(file.user);
    } catch (const std::exception& e) {
      logger()->warn("Sign-in copies: {}: {} is unreadable ({}): its copy stays as it is", copies.owner, name, e.what());
      continue;
    }
    try {
      const Root root(copies.dir);
      root.make_dirs(parent_of(file.rel), kPrivate);
      const Found found = read_copy(copies, file);
      auto mark = record.find(file.rel);
      if (!user) {
        // The user signed out: a copy the program gave goes too; one the session made stays its own.
        if (mark != record.end() && found.bytes && sha256_hex(*found.bytes) == mark->second.user) {
          root.remove(file.rel);
          logger()->info("Sign-in copies: {}: the copy of {} removed: the user's file is gone", copies.owner, name);
        }
        record.erase(file.rel);
        continue;
      }
      const std::string given = sha256_hex(*user);
      if (mark != record.end() && mark->second.user == given && found.bytes && sha256_hex(*found.bytes) != given &&
          sign_in::well_formed(file.format, *found.bytes)) {
        logger()->info("Sign-in copies: {}: the session keeps its own sign-in in its copy of {} (the user's is "
                       "unchanged since)",
                       copies.owner, name);
        continue;
      }
      // A fresh file, whatever stood there (an earlier version's hard link to the user's file, a
      // link the agent left): renamed over it, never written through it.
      root.write(file.rel, *user, {.mode = 0600, .keep_mode = false, .dir_mode = kPrivate});
      record[file.rel] = Mark{given, given};
    } catch (const fs::beneath::Error& e) {
      logger()->warn("Sign-in copies: {}: the copy of {} cannot be reached without following a link ({}: {}): left alone",
                     copies.owner, name, e.step(), e.code().message());
    }
  }
  if (record.size() == before.size() &&
      std::equal(record.begin(), record.end(), before.begin(), [](const auto& a, const auto& b) {
        return a.first == b.first && a.second.user == b.second.user && a.second.seen == b.second.seen;
      }))
    return;
  save_record(copies, record);
}

namespace {

// The one watcher of every session's copies: a thread of its own over one inotify descriptor,
// started at the first watch and then kept for the program's life (idle, it waits without end).
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* watcher = new Watcher;  // never destroyed: a holder may outlive static objects
    return *watcher;
  }

  std::shared_ptr<void> add(const Copies& copies) {
    const std::string key = copies.record.string();
    const auto waiting = waiting_in(copies);  // a renewal the start left waiting
    {
      std::lock_guard lock(mutex_);
      if (!started_) start();
      Place& place = places_[key];
      if (place.holders++ == 0) {
        place.copies = copies;
        for (const File& file : copies.files) place.dirs.emplace(parent_of(file.rel), -1);
        arm(key, place);
        if (waiting) due_in(place, *waiting);
      }
    }
    // The holder: when the last one of these copies goes, they are no longer watched and are
    // checked once more.
    struct Holder {
      Watcher* watcher;
      std::string key;
      ~Holder() { watcher->remove(key); }
    };
    return std::shared_ptr<Holder>(new Holder{this, key});
  }

 private:
  void remove(const std::string& key) {
    std::optional<Copies> last;
    {
      std::lock_guard lock(mutex_);
      auto it = places_.find(key);
      if (it == places_.end() || --it->second.holders > 0) return;
      for (auto& [dir, wd] : it->second.dirs) disarm(wd);
      last = std::move(it->second.copies);
      places_.erase(it);
    }
    // A renewal that waits is still made when it is due: the copies stay, unwatched, until then.
    looked(key, *last, carry_back(*last));
  }

  using Clock = std::chrono::steady_clock;
  // A change is looked at once the agent has stopped writing that long, or after the longer wait
  // at most while it keeps writing.
  static constexpr auto kQuiet = std::chrono::milliseconds(250);
  static constexpr auto kMostWait = std::chrono::seconds(2);
  // How often a directory that could not be watched (not there yet, replaced) is tried again.
  static constexpr auto kRearm = std::chrono::seconds(2);

  struct Place {
    Copies copies;
    int holders = 0;
    std::map<std::string, int> dirs;  // directory below the copies' (parent of a copy) -> watch
    std::optional<Clock::time_point> first, last;  // the changes not yet looked at
    std::optional<Clock::time_point> retry;        // a renewal that waits is due
  };

  // Where a look at `key` leaves it: due again in `again`, or, unheld, no longer kept.
  void looked(const std::string& key, const Copies& copies, std::optional<Clock::duration> again) {
    std::lock_guard lock(mutex_);
    auto it = places_.find(key);
    if (!again) {
      if (it != places_.end() && it->second.holders == 0) places_.erase(it);
      return;
    }
    if (it == places_.end()) {
      Place kept;
      kept.copies = copies;
      it = places_.emplace(key, std::move(kept)).first;
    }
    due_in(it->second, *again);
  }

  // Due again in `again`; the watcher's wait, which began before, ends to take it in.
  void due_in(Place& place, Clock::duration again) {
    const auto at = Clock::now() + again;
    place.retry = place.retry ? std::min(*place.retry, at) : at;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
  }

  void start() {
    started_ = true;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0)
      logger()->warn("Sign-in copies: no inotify ({}): a change is carried back at the run's end and the next start",
                     std::strerror(errno));
    // Without inotify it still makes the renewals that wait when they are due.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // At the process's exit no look runs any more, nor is one left running: OpenSSL's clean-up (in
    // a program that asks for it; a look writes files and may renew over HTTPS) and the static
    // objects made before this handler are gone only after it. OpenSSL is set up first so that its
    // handler, if it has one, is registered before this one.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { get().end(); });
    std::thread([this] { run(); }).detach();
  }

  // Taken for good: the thread waits for it at its next look, its own state (OpenSSL's per-thread
  // one among it) never let go of by a thread ending after the clean-up. A look under way (a
  // renewal's request is bounded by its time limits) ends first.
  void end() { looking_.lock(); }

  // Watches the directories of `place` not watched yet, each opened beneath the copies' with no
  // link followed and watched through its descriptor.
  void arm(const std::string& key, Place& place) {
    if (inotify_ < 0) return;
    for (auto& [dir, wd] : place.dirs) {
      if (wd >= 0) continue;
      try {
        auto opened = Root(place.copies.dir).open_dir(dir);
        if (!opened) continue;
        const std::string proc = "/proc/self/fd/" + std::to_string(opened->get());
        wd = ::inotify_add_watch(inotify_, proc.c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CREATE | IN_DELETE |
                                     IN_ATTRIB | IN_ONLYDIR);
        if (wd >= 0) by_wd_[wd] = {key, dir};
      } catch (const fs::beneath::Error&) {
        // A link where the directory was: looked at again later, never followed.
      }
    }
  }

  void disarm(int wd) {
    if (wd < 0) return;
    ::inotify_rm_watch(inotify_, wd);
    by_wd_.erase(wd);
  }

  void note(const std::string& key) {
    auto it = places_.find(key);
    if (it == places_.end()) return;
    const auto now = Clock::now();
    if (!it->second.first) it->second.first = now;
    it->second.last = now;
  }

  void take_events() {
    std::lock_guard lock(mutex_);
    inotify::each_event(inotify_, [this](const struct inotify_event& event) {
      if (event.mask & IN_Q_OVERFLOW) {
        for (auto& [key, place] : places_) note(key);
        return;
      }
      auto watched = by_wd_.find(event.wd);
      if (watched == by_wd_.end()) return;
      const auto [key, dir] = watched->second;
      if (event.mask & IN_IGNORED) {
        // The directory went (or was replaced): watched again when one is there.
        by_wd_.erase(watched);
        if (auto place = places_.find(key); place != places_.end()) place->second.dirs[dir] = -1;
        note(key);
        return;
      }
      auto place = places_.find(key);
      if (place == places_.end() || event.len == 0) return;
      const std::string name(event.name);
      for (const File& file : place->second.copies.files)
        if (parent_of(file.rel) == dir && leaf_of(file.rel) == name) note(key);
    });
  }

  void run() {
    auto last_rearm = Clock::now();
    while (true) {
      // Until the next change is due to be looked at, or a directory to be watched again.
      std::optional<Clock::duration> wait;
      auto sooner = [&](Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& [key, place] : places_) {
          if (place.first) sooner(std::min(*place.last + kQuiet, *place.first + kMostWait) - now);
          if (place.retry) sooner(*place.retry - now);
          for (const auto& [dir, wd] : place.dirs)
            if (wd < 0 && inotify_ >= 0) sooner(kRearm);
        }
      }
      const int timeout =
          wait ? static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wait).count())) : -1;
      // A negative descriptor (no inotify) is skipped.
      struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, timeout) > 0) {
        if (fds[0].revents & POLLIN) take_events();
        if (fds[1].revents & POLLIN) {
          uint64_t woken = 0;
          [[maybe_unused]] const ssize_t n = ::read(wake_, &woken, sizeof woken);
        }
      }
      std::vector<std::pair<std::string, Copies>> due;
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [key, place] : places_) {
          const bool changed = place.first && (now >= *place.last + kQuiet || now >= *place.first + kMostWait);
          if (changed || (place.retry && now >= *place.retry)) {
            place.first.reset();
            place.last.reset();
            place.retry.reset();
            due.emplace_back(key, place.copies);
          }
        }
        if (now - last_rearm >= kRearm) {
          last_rearm = now;
          for (auto& [key, place] : places_) arm(key, place);
        }
      }
      std::lock_guard looking(looking_);
      for (const auto& [key, copies] : due) looked(key, copies, carry_back(copies));
    }
  }

  std::mutex mutex_;
  std::mutex looking_;  // held by the thread's looks; the exit takes it for good
  bool started_ = false;
  int inotify_ = -1;
  int wake_ = -1;  // written when a renewal is due sooner than the watcher waits
  std::map<std::string, Place> places_;                          // by record path
  std::map<int, std::pair<std::string, std::string>> by_wd_;     // watch -> place, directory
};

}  // namespace

std::shared_ptr<void> watch(const Copies& copies) { return Watcher::get().add(copies); }

}  // namespace vornelith::session_services::sign_in_copies
