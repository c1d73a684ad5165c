// Writes and reads back the payload of a checkpoint holding 50 MiB of terminal recording and
// 5 MiB of agent history, beside plain zstd at the codec's level on the same bytes; and reads the
// payload at the end of a line of 2 and of 200 checkpoints (cold: nothing remembered in memory, as
// in a program started afresh; warm), checking every byte read. Prints the write over zstd's
// (target: within 1.0x) and the read at 200 over the read at 2 (target, cold: within 1.05x).
//
// Each pair is timed in alternating rounds and printed as medians.
//
//   build/bin/vornelith_payload_bench [--rounds=N]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "common/session_ids.hpp"
#include "fixture.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/recording_codec.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace vorn = vornelith::ruzorivuv::vorn;
using vornelith::environment::RepoPtr;

constexpr size_t kRecordingBytes = 50u << 20;
constexpr size_t kHistoryBytes = 5u << 20;

// Deterministic text that compresses like a real session: colour codes, repeated prompts and
// build lines, paths and hexadecimal noise.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string noise(Rng& r, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex[r.below(16)];
  return out;
}

const std::string& recording() {
  static const std::string rec = [] {
    Rng r;
    const char* words[] = {"Compiling", "Checking", "Running", "warning:", "error:", "note:", "Finished", "test"};
    const char* crates[] = {"serde", "tokio", "vornelith", "libgit2-sys", "zstd", "regex", "hyper", "clap"};
    std::string out = "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
    out.reserve(kRecordingBytes + 4096);
    double t = 0;
    while (out.size() < kRecordingBytes) {
      t += 0.001 * static_cast<double>(1 + r.below(500));
      std::string payload;
      switch (r.below(6)) {
        case 0: payload = "\\u001b[32m$\\u001b[0m "; break;
        case 1: payload = "\\u001b[2K\\r" + std::string(words[r.below(8)]) + " " + crates[r.below(8)] + " v0." +
                          std::to_string(r.below(30)) + "." + std::to_string(r.below(10)) + "\\r\\n"; break;
        case 2: payload = "src/" + std::string(crates[r.below(8)]) + "/mod.rs:" + std::to_string(r.below(900)) +
                          ":" + std::to_string(r.below(80)) + ": " + words[r.below(8)] + " " + noise(r, 12) + "\\r\\n"; break;
        case 3: payload = "commit " + noise(r, 40) + "\\r\\n"; break;
        case 4: payload = std::string(1 + r.below(60), '='); break;
        default: payload = "\\u001b[?25l\\u001b[1A\\u001b[2K"; break;
      }
      char time[32];
      snprintf(time, sizeof time, "%.6f", t);
      out += "[" + std::string(time) + ", \"o\", \"" + payload + "\"]\n";
    }
    return out;
  }();
  return rec;
}

const std::string& history() {
  static const std::string h = [] {
    Rng r;
    r.s = 12345;
    std::string out;
    out.reserve(kHistoryBytes + 4096);
    for (int i = 0; out.size() < kHistoryBytes; ++i) {
      out += "{\"type\":\"" + std::string(i % 3 ? "assistant" : "user") + "\",\"uuid\":\"" + noise(r, 32) +
             "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Looking at " +
             "src/module_" + std::to_string(r.below(50)) + ".rs, the function " + noise(r, 8) +
             " needs a guard before the write.\"}]},\"timestamp\":\"2024-01-01T00:00:" + std::to_string(i % 60) +
             "Z\"}\n";
    }
    return out;
  }();
  return h;
}

struct Store {
  stdfs::path root;
  stdfs::path bare;
  RepoPtr repo;
  int counter = 0;

  Store() {
    std::string templ = (stdfs::temp_directory_path() / "vornelith-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    bare = root / "repos/acme/widget";
    vornelith::environment::git2_init();
    git_repository* r = nullptr;
    git_repository_init(&r, bare.c_str(), 1);
    repo.reset(r);
  }
  ~Store() {
    repo.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  git_oid checkpoint(const git_oid* parent) {
    git_treebuilder* b = nullptr;
    git_treebuilder_new(&b, repo.get(), nullptr);
    std::string content = "checkpoint " + std::to_string(++counter);
    git_oid blob, tree, id;
    git_blob_create_from_buffer(&blob, repo.get(), content.data(), content.size());
    git_treebuilder_insert(nullptr, b, "README", &blob, GIT_FILEMODE_BLOB);
    git_treebuilder_write(&tree, b);
    git_treebuilder_free(b);
    git_tree* t = nullptr;
    git_tree_lookup(&t, repo.get(), &tree);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "Bench", "bench@example.invalid", 1700000000 + counter, 0);
    git_commit* p = nullptr;
    if (parent) git_commit_lookup(&p, repo.get(), parent);
    const git_commit* parents[] = {p};
    git_commit_create(&id, repo.get(), nullptr, sig, sig, nullptr, "checkpoint", t, parent ? 1 : 0, parents);
    git_commit_free(p);
    git_signature_free(sig);
    git_tree_free(t);
    return id;
  }

  stdfs::path worktree(const std::string& sid) const { return root / "w" / sid; }

  // One checkpoint's flow: chunk writers, metadata, payload commit.
  git_oid write(const std::string& sid, const git_oid& cp, std::string_view rec, std::string_view hist) {
    stdfs::path wt = worktree(sid);
    vorn::write_scrollback(wt, "scrollback of " + sid);
    vorn::replace_agent_history(wt, hist);
    vorn::write_recording_chunk(wt, rec);
    vorn::write_payload_metadata_for_commit(wt, cp, "checkpoint");
    return vorn::write_payload_ref_from_state_dir(repo.get(), vorn::session_state_dir_for_worktree(wt), sid, cp);
  }
};

// A line of `length` checkpoints: each adds a small recording chunk and rewrites a small history;
// the last adds the 50 MiB recording and the 5 MiB history.
struct Line {
  Store store;
  std::string sid = vornelith::new_short_sid();
  git_oid tip{};
  // What the tip's recording reads as: the first chunk's header, then every chunk's events.
  std::string expected_recording = "{\"version\": 2}\n";
  // The last read's results, checked after its timing.
  std::optional<std::string> read_recording, read_history;

  explicit Line(int length) {
    const git_oid* parent = nullptr;
    git_oid prev{};
    for (int i = 1; i <= length; ++i) {
      git_oid cp = store.checkpoint(parent);
      bool last = i == length;
      std::string event = "[" + std::to_string(i) + ".0, \"o\", \"step " + std::to_string(i) + "\"]\n";
      std::string small = "{\"version\": 2}\n" + event;
      store.write(sid, cp, last ? recording() : small, last ? history() : "{\"step\":" + std::to_string(i) + "}\n");
      expected_recording += last ? recording().substr(recording().find('\n') + 1) : event;
      prev = cp;
      parent = &prev;
    }
    tip = prev;
  }

  // Timed: the tip's recording and agent history, each reader opening the repository as a caller does.
  void read() {
    read_recording = vorn::recording_asciicast_for_commit(store.bare, sid, tip, "");
    auto repo_ptr = vornelith::environment::open_repository(store.bare.string());
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo_ptr.get(), &tip);
    read_history = vorn::agent_history_for_commit_inner(repo_ptr.get(), sid, c, nullptr);
    git_commit_free(c);
  }

  void check() {
    if (read_recording != expected_recording || read_history != history()) {
      vornelith::bench::fail("the read did not return the payload's recording and agent history");
    }
    read_recording.reset();
    read_history.reset();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Every pair in alternating rounds, medians printed: a machine busy with other work slows both
  // sides of a round alike, and the rounds it hit hardest drop out of the medians.
  const int rounds = vornelith::bench::rounds_from_args(argc, argv, 9);
  if (rounds == 0) return 1;
  namespace bench = vornelith::bench;
  const std::string& rec = recording();
  const std::string& hist = history();

  {
    Store store;
    std::string out(ZSTD_compressBound(rec.size()), '\0');
    size_t compressed = 0;
    std::string sid;
    git_oid cp{};
    const auto m = bench::paired_medians(
        {[&] { store.write(sid, cp, rec, hist); },
         [&] {
           sid = vornelith::new_short_sid();
           cp = store.checkpoint(nullptr);
         },
         // Each round's session-state directory goes, so that the rounds do not fill the disk.
         [&] {
           stdfs::path wt = store.worktree(sid);
           stdfs::remove_all(vorn::session_state_dir_for_worktree(wt));
           stdfs::remove_all(wt);
         }},
        {[&] {
          const int level = vornelith::ruzorivuv::recording_codec::kZstdLevel;
          compressed = ZSTD_compress(out.data(), out.size(), rec.data(), rec.size(), level) +
                       ZSTD_compress(out.data(), out.size(), hist.data(), hist.size(), level);
        }},
        rounds);
    if (compressed == 0) bench::fail("zstd compressed nothing");
    bench::print_ratio("payload write", m.ours, "zstd -9", m.base, "1.0x");
  }

  // Both lines beside each other, so that their reads take turns in the same rounds. Cold: the
  // complete trees remembered in memory are forgotten before each read, as in a program started
  // afresh; warm: remembered from the read before.
  Line shorter(2);
  Line longer(200);
  // What building the lines left for the disk is written out before the rounds, not during them.
  for (const Line* line : {&shorter, &longer}) {
    if (int fd = ::open(line->store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  }
  auto side = [](Line& line, bool cold) {
    return bench::Side{[&line] { line.read(); },
                       [cold] {
                         if (cold) vorn::clear_complete_tree_cache();
                       },
                       [&line] { line.check(); }};
  };
  const auto cold = bench::paired_medians(side(longer, true), side(shorter, true), 3 * rounds + 4);
  bench::print_ratio("read at 200, cold", cold.ours, "the read at 2", cold.base, "1.05x");
  const auto warm = bench::paired_medians(side(longer, false), side(shorter, false), rounds);
  bench::print_ratio("read at 200, warm", warm.ours, "the read at 2", warm.base, "");
  return 0;
}
