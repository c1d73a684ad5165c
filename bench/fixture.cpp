#include "fixture.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

#include "environment/git2.hpp"

namespace vornelith::bench {

namespace stdfs = std::filesystem;

void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

void must(bool ok, const std::string& what) {
  if (!ok) fail(what + " failed");
}

void must(const ProcessResult& r, const std::string& what) {
  if (!r.success()) fail(what + " failed: " + r.err);
}

void must_git2(int rc, const std::string& what) {
  if (rc < 0) fail(what + " failed: " + environment::git2_message(rc));
}

stdfs::path make_temp_dir(const std::string& prefix) {
  std::string templ = (stdfs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) fail("mkdtemp failed");
  return templ;
}

void remove_tree(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

ProcessResult Git::operator()(const std::vector<std::string>& args, std::optional<std::string> input) const {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (!cwd.empty()) opts.cwd = cwd;
  opts.env = env;
  opts.env["GIT_AUTHOR_NAME"] = "Bench";
  opts.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
  opts.env["GIT_COMMITTER_NAME"] = "Bench";
  opts.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
  opts.env["GIT_PAGER"] = "cat";
  opts.env["GIT_TERMINAL_PROMPT"] = "0";
  if (past_store_guard) opts.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  opts.stdin_data = std::move(input);
  opts.timeout = timeout;
  return run_process(opts);
}

ProcessResult Git::at(const stdfs::path& dir, std::vector<std::string> args, std::optional<std::string> input) const {
  args.insert(args.begin(), {"-C", dir.string()});
  return (*this)(args, std::move(input));
}

std::string numbered_file(int i, int per_dir) {
  return "d" + std::to_string(i / per_dir) + "/f" + std::to_string(i) + ".txt";
}

std::string twelve_lines(int i) {
  std::string content;
  for (int line = 0; line < 12; ++line) content += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
  return content;
}

void write_numbered_files(const stdfs::path& dir, int count, int per_dir,
                          const std::function<std::string(int)>& content) {
  for (int i = 0; i < count; ++i) {
    const stdfs::path p = dir / numbered_file(i, per_dir);
    if (i % per_dir == 0) stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content(i);
  }
}

void init_and_commit_all(const Git& git, const stdfs::path& dir, const std::string& message) {
  must(git({"init", "-q", "-b", "main", dir.string()}), "git init");
  must(git.at(dir, {"add", "-A"}), "git add");
  must(git.at(dir, {"commit", "-q", "-m", message}), "git commit");
}

void make_checkout(const Git& git, const stdfs::path& dir, int count, int modified) {
  stdfs::create_directories(dir);
  write_numbered_files(dir, count, 100, twelve_lines);
  init_and_commit_all(git, dir, "generated");
  refresh_index(git, dir);
  for (int k = 0; k < modified; ++k) {
    std::ofstream(dir / numbered_file(k * (count / modified)), std::ios::binary | std::ios::app) << "changed\n";
  }
}

void refresh_index(const Git& git, const stdfs::path& dir) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(git.at(dir, {"update-index", "-q", "--refresh"}), "git update-index");
}

void bare_clone(const Git& git, const stdfs::path& source, const stdfs::path& bare) {
  stdfs::create_directories(bare.parent_path());
  must(git({"clone", "-q", "--bare", source.string(), bare.string()}), "git clone --bare");
}

ProjectStore make_project_store(const Git& git, const stdfs::path& root, int count, int per_dir,
                                const std::function<std::string(int)>& content) {
  ProjectStore store;
  store.home = root / "home";
  store.bare = store.home / "repos/acme/widget";
  const stdfs::path source = root / "source";
  write_numbered_files(source, count, per_dir, content);
  init_and_commit_all(git, source, "base");
  bare_clone(git, source, store.bare);
  environment::git2_init();
  store.repo = environment::open_repository(store.bare.string());
  must_git2(git_reference_name_to_id(&store.main, store.repo.get(), "refs/heads/main"), "resolve main");
  return store;
}

void fast_import(const Git& git, const stdfs::path& dir, const std::string& stream) {
  must(git.at(dir, {"fast-import", "--quiet"}, stream), "git fast-import");
}

namespace {

git_commit* lookup_commit(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  must_git2(git_commit_lookup(&commit, repo, &id), "lookup parent");
  return commit;
}

}  // namespace

git_oid commit_on(git_repository* repo, const git_oid& parent,
                  const std::vector<std::pair<std::string, std::string>>& files, const std::string& message,
                  const git_signature* sig) {
  environment::CommitPtr parent_commit(lookup_commit(repo, parent));
  git_tree* raw_tree = nullptr;
  must_git2(git_commit_tree(&raw_tree, parent_commit.get()), "parent tree");
  environment::TreePtr parent_tree(raw_tree);
  std::vector<git_tree_update> updates(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    must_git2(git_blob_create_from_buffer(&updates[i].id, repo, files[i].second.data(), files[i].second.size()),
              "blob");
    updates[i].action = GIT_TREE_UPDATE_UPSERT;
    updates[i].filemode = GIT_FILEMODE_BLOB;
    updates[i].path = files[i].first.c_str();
  }
  git_oid tree_id;
  must_git2(git_tree_create_updated(&tree_id, repo, parent_tree.get(), updates.size(), updates.data()),
            "tree update");
  git_tree* raw_new = nullptr;
  must_git2(git_tree_lookup(&raw_new, repo, &tree_id), "tree lookup");
  environment::TreePtr new_tree(raw_new);
  const git_commit* parents[1] = {parent_commit.get()};
  git_oid id;
  must_git2(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, message.c_str(), new_tree.get(), 1, parents),
            "commit");
  return id;
}

git_oid commit_one_file(git_repository* repo, const std::string& file, const std::string& content,
                        const std::vector<git_oid>& parents, const std::string& message, int64_t when,
                        const std::string& email) {
  git_oid blob, tree_id, id;
  must_git2(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()), "blob");
  git_treebuilder* builder = nullptr;
  must_git2(git_treebuilder_new(&builder, repo, nullptr), "treebuilder");
  const int inserted = git_treebuilder_insert(nullptr, builder, file.c_str(), &blob, GIT_FILEMODE_BLOB);
  const int written = inserted < 0 ? inserted : git_treebuilder_write(&tree_id, builder);
  git_treebuilder_free(builder);
  must_git2(written, "write tree");
  git_tree* raw_tree = nullptr;
  must_git2(git_tree_lookup(&raw_tree, repo, &tree_id), "tree");
  environment::TreePtr tree(raw_tree);
  std::vector<environment::CommitPtr> owned(parents.size());
  std::vector<const git_commit*> ps(parents.size());
  for (size_t i = 0; i < parents.size(); ++i) {
    owned[i] = environment::CommitPtr(lookup_commit(repo, parents[i]));
    ps[i] = owned[i].get();
  }
  git_signature* raw_sig = nullptr;
  must_git2(git_signature_new(&raw_sig, "Bench", email.c_str(), when, 0), "signature");
  environment::SignaturePtr sig(raw_sig);
  must_git2(git_commit_create(&id, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                              ps.size(), ps.data()),
            "commit");
  return id;
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id) {
  git_reference* ref = nullptr;
  must_git2(git_reference_create(&ref, repo, name.c_str(), &id, 1, "bench"), name);
  git_reference_free(ref);
}

environment::SignaturePtr signature_now() {
  git_signature* sig = nullptr;
  must_git2(git_signature_now(&sig, "Bench", "bench@example.com"), "signature");
  return environment::SignaturePtr(sig);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
    auto& entry = times_[run.run_name.function_name];
    entry.first += run.real_accumulated_time / static_cast<double>(run.iterations);
    ++entry.second;
  }
}

double RatioReporter::ms(const std::string& name) const {
  auto it = times_.find(name);
  if (it == times_.end() || it->second.second == 0) return 0;
  return it->second.first / it->second.second * 1000.0;
}

namespace {
int g_missed = 0;  // targets missed by the lines printed so far
}  // namespace

int exit_code(int code) { return code != 0 ? code : g_missed > 0 ? 1 : 0; }

void print_ratio(const std::string& ours_label, double ours_ms, const std::string& base_label, double base_ms,
                 const std::string& target) {
  std::printf("%-28s %9.3f ms  beside %-16s %9.3f ms   ratio %.2fx", ours_label.c_str(), ours_ms,
              base_label.c_str(), base_ms, ours_ms / base_ms);
  if (!target.empty()) {
    // A target "N.Nx" is a ratio the line meets or misses; any other is only printed.
    char* end = nullptr;
    const double within = std::strtod(target.c_str(), &end);
    const bool ratio = end != target.c_str() && std::string_view(end) == "x";
    const bool missed = ratio && !(ours_ms / base_ms <= within);
    if (missed) ++g_missed;
    std::printf(" (target %s%s)", target.c_str(), !ratio ? "" : missed ? ": missed" : ": met");
  }
  std::printf("\n");
  std::fflush(stdout);
}

int run_benchmarks(int argc, char** argv, const BenchmarkRun& run) {
  std::vector<std::string> defaults = run.default_flags;
  std::vector<char*> args{argv[0]};
  for (std::string& flag : defaults) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (run.setup) run.setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int code = 0;
  if (run.check && !run.check()) {
    code = 1;
  } else {
    bool first = true;
    for (const Ratio& r : run.ratios) {
      const double a = reporter.ms(r.ours), b = reporter.ms(r.base) * r.base_times;
      if (a <= 0 || b <= 0) continue;
      if (first) std::printf("\n");
      first = false;
      print_ratio(r.ours_label, a, r.base_label, b, r.target);
    }
  }
  if (run.teardown) run.teardown();
  if (run.scratch && !run.scratch->empty()) remove_tree(*run.scratch);
  benchmark::Shutdown();
  return exit_code(code);
}

int rounds_from_args(int argc, char** argv, int rounds) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) != 0 || std::atoi(arg.c_str() + 9) <= 0) {
      std::fprintf(stderr, "usage: %s [--rounds=N]   (N rounds of each pair, %d by default)\n", argv[0], rounds);
      return 0;
    }
    rounds = std::atoi(arg.c_str() + 9);
  }
  return rounds;
}

BusyCores::BusyCores(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      // Arithmetic alone: a core kept busy, no memory or cache of the work beside it taken.
      volatile uint64_t x = 1;
      while (!stop_.load(std::memory_order_relaxed))
        for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    });
}

BusyCores::~BusyCores() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

namespace {

// A translation unit that takes g++ -O2 a few seconds and a few hundred MB: a dozen instances of
// a template over the standard containers, each with its regular expressions and sort.
std::string press_unit(int unit) {
  std::string text =
      "#include <algorithm>\n#include <functional>\n#include <map>\n#include <regex>\n#include <set>\n"
      "#include <sstream>\n#include <string>\n#include <unordered_map>\n#include <variant>\n#include <vector>\n"
      "namespace press_" + std::to_string(unit) + R"unit( {
template <int N>
struct Table {
  std::map<std::string, std::vector<std::variant<int, double, std::string>>> rows;
  std::unordered_map<int, std::set<std::string>> index;
  void add(const std::string& key, int v) {
    rows[key].emplace_back(v * N);
    rows[key].emplace_back(key + std::to_string(N));
    index[v % 7].insert(key);
  }
  std::string render() const {
    std::ostringstream out;
    for (const auto& [key, values] : rows) {
      out << key;
      for (const auto& v : values) std::visit([&](const auto& x) { out << ' ' << x; }, v);
      out << '\n';
    }
    return out.str();
  }
};
)unit";
  for (int j = 0; j < 12; ++j) {
    const std::string n = std::to_string(j);
    text += "std::string f" + n + "(const std::string& text) {\n  Table<" + n + "> table;\n  std::regex re(\"([a-z]+)_" +
            n + R"unit(([0-9]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    table.add((*it)[1], std::stoi("0" + (*it)[2].str()));
  std::vector<std::function<std::string(const std::string&)>> steps;
  steps.push_back([](const std::string& s) { std::string r = s; std::sort(r.begin(), r.end()); return r; });
  steps.push_back([](const std::string& s) { return std::regex_replace(s, std::regex("x)unit" + n + R"unit("), "y"); });
  std::string out = table.render();
  for (const auto& step : steps) out = step(out);
  return out;
}
)unit";
  }
  return text + "}\n";
}

// A repository's history as a fast-import stream: 10,000 files of 30 lines, then 60 commits
// each rewriting 1,000 of them; every line ends in random digits, so that its pack is as large
// as its files (about 80 MB) and a repack finds deltas between the revisions.
std::string press_history() {
  constexpr int kFiles = 10000, kCommits = 60, kRewritten = 1000;
  std::mt19937_64 random{20240101};
  std::string stream;
  for (int c = 0; c <= kCommits; ++c) {
    stream += "commit refs/heads/main\ncommitter Press <press@example.com> " + std::to_string(1700000000 + c) +
              " +0000\ndata 6\nrevise\n";
    for (int k = 0; k < (c == 0 ? kFiles : kRewritten); ++k) {
      const int file = c == 0 ? k : static_cast<int>(random() % kFiles);
      std::string content;
      for (int line = 0; line < 30; ++line)
        content += "file " + std::to_string(file) + " line " + std::to_string(line) + " revision " +
                   std::to_string(c) + " " + std::to_string(random()) + "\n";
      stream += "M 644 inline " + numbered_file(file) + "\ndata " + std::to_string(content.size()) + "\n" + content +
                "\n";
    }
  }
  return stream;
}

std::string average_text() {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", load_average());
  return text;
}

}  // namespace

namespace {

volatile sig_atomic_t g_press_ends = 0;
void end_press(int) { g_press_ends = 1; }

// One run of a program of the press (cut short when the press ends); false (said) when it failed.
bool press_run(std::vector<std::string> argv, const stdfs::path& cwd, bool low, std::atomic<int>& runs) {
  if (low) argv.insert(argv.begin(), {"nice", "-n", "10"});
  ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  // A time-out makes the wait look at the end.
  o.timeout = std::chrono::hours(1);
  o.stop_when = [] { return g_press_ends != 0; };
  o.output_limit = 4096;
  const ProcessResult r = run_process(o);
  if (g_press_ends) return true;
  if (!r.success()) {
    std::fprintf(stderr, "press: %s failed: %s\n", o.argv.front().c_str(), r.err.c_str());
    return false;
  }
  ++runs;
  return true;
}

}  // namespace

Press::Press(unsigned jobs, bool low) : dir_(make_temp_dir("vornelith-press")) {
  const stdfs::path tree = dir_ / "tree", repo = dir_ / "repo";
  stdfs::create_directories(tree);
  const int units = static_cast<int>(4 * jobs);
  for (int u = 0; u < units; ++u) std::ofstream(tree / ("unit" + std::to_string(u) + ".cpp")) << press_unit(u);
  const Git git{.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}};
  must(git({"init", "-q", "-b", "main", repo.string()}), "git init of the press's repository");
  fast_import(git, repo, press_history());
  const pid_t parent = ::getpid();
  std::fflush(stdout);
  worker_ = ::fork();
  if (worker_ < 0) fail("fork of the press failed");
  if (worker_ == 0) {
    // A session of its own, ended with the benchmark.
    ::setsid();
    ::signal(SIGTERM, end_press);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    std::atomic<int> compiles{0}, repacks{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; ++j) {
      // Each job its units in turn, as a build's jobs take theirs.
      threads.emplace_back([&, j] {
        for (int round = 0; !g_press_ends && !failed; ++round) {
          const int u = static_cast<int>(j + jobs * static_cast<unsigned>(round % 4));
          const std::string unit = "unit" + std::to_string(u);
          if (!press_run({"g++", "-O2", "-c", unit + ".cpp", "-o", unit + ".o"}, tree, low, compiles)) failed = true;
        }
      });
    }
    threads.emplace_back([&] {
      const std::string threads_asked = "pack.threads=" + std::to_string(jobs);
      while (!g_press_ends && !failed) {
        if (!press_run({"git", "-c", threads_asked, "repack", "-a", "-d", "-f", "-q"}, repo, low, repacks) ||
            !press_run({"git", "-c", threads_asked, "gc", "-q", "--prune=now"}, repo, low, repacks))
          failed = true;
      }
    });
    for (auto& t : threads) t.join();
    std::ofstream(dir_ / "runs") << compiles.load() << " " << repacks.load() << " " << (failed ? 1 : 0) << "\n";
    ::_exit(0);
  }
  std::printf("press: g++ -O2 of %d generated C++ files on %u jobs and git repack -a -d -f / gc of a generated "
              "repository of 10,000 files and 60 commits (%u threads), looping in a session of their own, %s; the "
              "machine's load average %s as it began\n",
              units, jobs, jobs, low ? "at nice +10" : "at the timed work's priority", average_text().c_str());
  std::fflush(stdout);
}

Press::~Press() {
  ::kill(worker_, SIGTERM);
  int status = 0;
  while (::waitpid(worker_, &status, 0) < 0 && errno == EINTR) {
  }
  int compiles = 0, repacks = 0, failed = 1;
  std::ifstream(dir_ / "runs") >> compiles >> repacks >> failed;
  std::printf("press: %d compiles and %d repacks and gcs beside it%s; the machine's load average %s at its end\n",
              compiles, repacks, failed ? " (a run of it failed: said above)" : "", average_text().c_str());
  remove_tree(dir_);
}

LoadAsked load_from_args(int& argc, char** argv) {
  LoadAsked asked{std::max(1u, std::thread::hardware_concurrency()) / 2};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--load=", 0) == 0)
      asked.threads = static_cast<unsigned>(std::max(0, std::atoi(arg.c_str() + 7)));
    else if (arg == "--press")
      asked.press = LoadAsked::Pressing::same;
    else if (arg == "--press=low")
      asked.press = LoadAsked::Pressing::low;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return asked;
}

MachineLoad::MachineLoad(const LoadAsked& asked)
    : press_(asked.press == LoadAsked::Pressing::none
                 ? nullptr
                 : std::make_unique<Press>(std::max(2u, std::thread::hardware_concurrency() / 8),
                                           asked.press == LoadAsked::Pressing::low)),
      busy_(asked.threads) {
  std::printf("%s\n", load_line(asked.threads).c_str());
}

double load_average() {
  double average = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &average) != 1) average = 0;
    std::fclose(f);
  }
  return average;
}

std::string load_line(unsigned threads) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  char text[200];
  std::snprintf(text, sizeof text,
                "load: %u busy threads of the benchmark's own beside it (%u cores); the machine's load average %.1f "
                "as it began",
                threads, cores, load_average());
  return text;
}

double milliseconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Medians paired_medians(const Side& ours, const Side& base, int rounds, const std::function<void()>& after_round) {
  std::vector<double> a, b;
  a.reserve(static_cast<size_t>(rounds));
  b.reserve(static_cast<size_t>(rounds));
  auto run = [](const Side& side, std::vector<double>& times) {
    if (side.prepare) side.prepare();
    times.push_back(milliseconds_of(side.work));
    if (side.check) side.check();
  };
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      run(ours, a);
      run(base, b);
    } else {
      run(base, b);
      run(ours, a);
    }
    if (after_round) after_round();
  }
  return {median(a), median(b)};
}

double compare(const char* what, const std::function<void()>& ours, const char* base_name,
               const std::function<void()>& base, int rounds, const char* target) {
  const Medians m = paired_medians({ours}, {base}, rounds);
  print_ratio(what, m.ours, base_name, m.base, target);
  return m.ours / m.base;
}

}  // namespace vornelith::bench
