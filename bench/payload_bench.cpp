// Writes and reads back the payload of a checkpoint holding 50 MiB of terminal recording and
// 5 MiB of agent history, beside plain zstd at the codec's level on the same bytes; and reads the
// payload at the end of a line of 2 and of 200 checkpoints (cold: nothing remembered in memory, as
// in a program started afresh; warm), checking every byte read. Prints the write over zstd's
// (target: within 1.0x) and the read at 200 over the read at 2 (target, cold: within 1.05x).
//
//   build/bin/vornelith_payload_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

double g_zstd_seconds = 0;
double g_write_seconds = 0;
std::map<std::pair<bool, int64_t>, double> g_read_seconds;  // (cold, line length) -> a read's time

void BM_Zstd9SameBytes(benchmark::State& state) {
  const std::string& rec = recording();
  const std::string& hist = history();
  std::string out(ZSTD_compressBound(rec.size()), '\0');
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t a = ZSTD_compress(out.data(), out.size(), rec.data(), rec.size(), vornelith::ruzorivuv::recording_codec::kZstdLevel);
    size_t b = ZSTD_compress(out.data(), out.size(), hist.data(), hist.size(), vornelith::ruzorivuv::recording_codec::kZstdLevel);
    benchmark::DoNotOptimize(a + b);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_zstd_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (rec.size() + hist.size())));
}

void BM_WritePayload(benchmark::State& state) {
  Store store;
  const std::string& rec = recording();
  const std::string& hist = history();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string sid = vornelith::new_short_sid();
    git_oid cp = store.checkpoint(nullptr);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store.write(sid, cp, rec, hist));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double per = total / static_cast<double>(state.iterations());
  g_write_seconds = per;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (rec.size() + hist.size())));
  if (g_zstd_seconds > 0) state.counters["x_zstd9"] = per / g_zstd_seconds;
}

// A line of `length` checkpoints: each adds a small recording chunk and rewrites a small history;
// the last adds the 50 MiB recording and the 5 MiB history.
struct Line {
  Store store;
  std::string sid = vornelith::new_short_sid();
  git_oid tip{};
  // What the tip's recording reads as: the first chunk's header, then every chunk's events.
  std::string expected_recording = "{\"version\": 2}\n";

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
};

void read_tip(benchmark::State& state, bool cold) {
  Line line(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  double total = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      vorn::clear_complete_tree_cache();
      state.ResumeTiming();
    }
    auto start = std::chrono::steady_clock::now();
    auto rec = vorn::recording_asciicast_for_commit(line.store.bare, line.sid, line.tip, "");
    auto repo_ptr = vornelith::environment::open_repository(line.store.bare.string());
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo_ptr.get(), &line.tip);
    auto hist = vorn::agent_history_for_commit_inner(repo_ptr.get(), line.sid, c, nullptr);
    git_commit_free(c);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (rec != line.expected_recording || hist != history()) {
      state.SkipWithError("the read did not return the payload's recording and agent history");
      break;
    }
    state.ResumeTiming();
    bytes += rec->size() + hist->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (state.iterations() > 0 && !state.error_occurred()) {
    g_read_seconds[{cold, state.range(0)}] = total / static_cast<double>(state.iterations());
  }
}

void BM_ReadPayloadCold(benchmark::State& state) { read_tip(state, true); }
void BM_ReadPayloadWarm(benchmark::State& state) { read_tip(state, false); }

BENCHMARK(BM_Zstd9SameBytes)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_WritePayload)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_ReadPayloadCold)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadPayloadWarm)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  if (g_write_seconds > 0 && g_zstd_seconds > 0) {
    vornelith::bench::print_ratio("payload write", g_write_seconds * 1000, "zstd -9", g_zstd_seconds * 1000, "1.0x");
  }
  for (bool cold : {true, false}) {
    auto longer = g_read_seconds.find({cold, 200});
    auto shorter = g_read_seconds.find({cold, 2});
    if (longer == g_read_seconds.end() || shorter == g_read_seconds.end()) continue;
    vornelith::bench::print_ratio(cold ? "read at 200, cold" : "read at 200, warm", longer->second * 1000,
                                  "the read at 2", shorter->second * 1000, cold ? "1.05x" : "");
  }
  return 0;
}
