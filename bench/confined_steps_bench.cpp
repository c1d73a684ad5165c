// Times a sandboxed session's checkpoint (200 of 50,000 files changed), its restore (between
// two checkpoints 200 files apart), its status and its workspace diff, whose staging, checkout
// and reads run on a thread under its agent's walls, beside the same session's own without them,
// in paired rounds, and prints the medians' ratios (target: within 1.05x each) with the spread of
// the rounds' own ratios; then the walled status and diff beside git's own `git status
// --porcelain` and `git diff` on the same tree (target: at or under 1.0x). The walls are the
// started program's: the records start-up installs, over a real database whose session row says
// whether the session is sandboxed. Each checkpoint round changes 200 files first, untimed.
//
//   build/bin/vornelith_confined_steps_bench [--rounds=N]

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "common/store_refs.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_services/session_git_records.hpp"
#include "state/app_state.hpp"
#include "workspace/checkpoints.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFiles = 50000;
constexpr int kFilesPerDir = 100;
constexpr int kChanged = 200;
// A short id is also a session id: the session row and the store name the session alike.
const std::string kSid = "0123456789abc";
constexpr const char* kCloneUrl = "https://example.test/acme/widget.git";

stdfs::path g_root, g_home, g_bare, g_worktree;
int g_round = 0;
const bench::Git git{.past_store_guard = true, .timeout = std::chrono::seconds(600)};
using bench::must;
std::unique_ptr<state::AppState> g_app;
git_oid g_restore_targets[2];
int g_restores = 0;

// Appends a line to 200 files spread over the tree (another 200 each round).
void change_files() {
  ++g_round;
  for (int k = 0; k < kChanged; ++k) {
    int i = (k * (kFiles / kChanged) + g_round) % kFiles;
    std::ofstream(g_worktree / bench::numbered_file(i, kFilesPerDir), std::ios::binary | std::ios::app) << "round " << g_round << "\n";
  }
}

// The session's row says whether it is sandboxed; the door asks it at every step.
void set_sandboxed(bool sandboxed) {
  g_app->database().execute("UPDATE sessions_v2 SET sandboxed = ?1 WHERE id = ?2", sandboxed ? 1 : 0, kSid);
}

// A bare store holding the project's 50,000 files on main, a session with a record and a line
// there, its worktree, and the database rows naming them.
void make_store() {
  g_root = bench::make_temp_dir("vornelith-confined-steps-bench");
  std::cerr << "Generating " << kFiles << " files in " << g_root << " ...\n";
  bench::ProjectStore store = bench::make_project_store(
      git, g_root, kFiles, kFilesPerDir,
      [](int i) { return "file " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n"; });
  g_home = store.home;
  g_bare = store.bare;
  bench::set_ref(store.repo.get(), worktree::line_ref_name(kSid, kSid), store.main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(store.repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  bench::refresh_index(git, g_worktree);

  g_app = std::make_unique<state::AppState>();
  auto database = db::Database::open(g_root / "vornelith.db");
  database.migrate();
  g_app->set_database(database);
  auto project = db::create_project(g_app->database(), {.name = "widget", .path = (g_root / "source").string(),
                                                        .clone_url = std::string(kCloneUrl)});
  g_app->database().execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('bench', 'bench', 'claude-code', '/bin/true', 't0', 't0')");
  g_app->database().execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES (?1, ?2, 'bench', 'claude-code', 't0', 't0')",
      kSid, project.id);
}

// Whether a step of the session runs under walls now: a file beside the store cannot be opened
// from it.
bool step_is_walled() {
  const stdfs::path outside = g_root / "outside";
  std::ofstream(outside) << "outside\n";
  environment::RepoPtr repo;
  {
    git_repository* raw = nullptr;
    bench::must_git2(environment::git_door::open(&raw, g_worktree.c_str()), "open the worktree");
    repo.reset(raw);
  }
  bool walled = false;
  environment::git_door::worktree_step(repo.get(), [&](git_repository*) {
    int fd = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    walled = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
  });
  return walled;
}

void checkpoint() {
  workspace::ruzorivuv_create_checkpoint(g_worktree, kSid, "bench checkpoint", std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
}

// Back and forth between two checkpoints 200 files apart.
void restore() { worktree::restore_to(g_bare, g_home, kSid, g_restore_targets[++g_restores % 2]); }

// `rounds` pairs, each side's turn first alternating; the medians' ratio, and the spread of the
// rounds' own ratios (lowest, quartiles, highest).
bool paired(const char* what, const std::function<void()>& work, const std::function<void()>& before, int rounds) {
  std::vector<double> walled, own, ratios;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    auto run = [&](bool sandboxed, double& into) {
      set_sandboxed(sandboxed);
      if (before) before();
      into = bench::milliseconds_of(work);
    };
    if (i % 2 == 0) {
      run(true, a);
      run(false, b);
    } else {
      run(false, b);
      run(true, a);
    }
    walled.push_back(a);
    own.push_back(b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  const double ours = bench::median(walled), base = bench::median(own);
  bench::print_ratio(std::string("sandboxed session's ") + what, ours, std::string("the same ") + what + " unwalled",
                     base, "1.05x");
  const size_t n = ratios.size();
  std::printf("  rounds' ratios: lowest %.2fx, quartiles %.2fx %.2fx %.2fx, highest %.2fx (%zu rounds)\n", ratios[0],
              ratios[n / 4], bench::median(ratios), ratios[(3 * n) / 4], ratios[n - 1], n);
  return ours <= base * 1.05;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 15);
  if (rounds == 0) return 2;
  environment::git2_init();
  make_store();
  // The store home the door finds the session's worktree below.
  ::setenv("VORNELITH_HOME", g_home.c_str(), 1);
  session_services::install_session_git_records(*g_app);
  int code = 0;
  set_sandboxed(true);
  if (!step_is_walled()) {
    std::cerr << "A step of the sandboxed session ran without the walls\n";
    code = 1;
  }
  set_sandboxed(false);
  if (code == 0 && step_is_walled()) {
    std::cerr << "A step of the session ran under walls while it was not sandboxed\n";
    code = 1;
  }
  if (code == 0) {
    for (auto& target : g_restore_targets) {
      change_files();
      auto row = workspace::ruzorivuv_create_checkpoint(g_worktree, kSid, "restore target", std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt);
      if (git_oid_fromstr(&target, row.id.c_str()) != 0) throw std::runtime_error("no checkpoint id");
    }
    // The session's own object directory, where the started program's checkpoints write.
    const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(g_bare / ".git") ? g_bare / ".git" : g_bare);
    const stdfs::path own = store_refs::session_objects_place(git_dir, kSid);
    std::error_code ec;
    if (!stdfs::is_directory(own, ec) || stdfs::directory_iterator(own, ec) == stdfs::directory_iterator()) {
      std::cerr << "The session's checkpoints wrote nothing into its own object directory " << own << "\n";
      code = 1;
    }
  }
  if (code == 0) {
    paired("checkpoint", checkpoint, change_files, rounds);
    paired("restore", restore, {}, rounds);
    // Its status and workspace diff, read under the walls, beside the same unwalled and beside
    // git's own on the same tree (target: at or under git's).
    change_files();
    const auto status = [] {
      environment::GitService::open(g_worktree.string()).status_with_base(std::nullopt);
    };
    const auto diff = [] {
      environment::GitService::open(g_worktree.string()).diff_within(3, environment::DiffBudget{2000, 4 << 20});
    };
    paired("status", status, {}, rounds);
    paired("workspace diff", diff, {}, rounds);
    set_sandboxed(true);
    std::vector<double> walled_status, walled_diff, git_status, git_diff;
    for (int i = 0; i < rounds; ++i) {
      walled_status.push_back(bench::milliseconds_of(status));
      git_status.push_back(bench::milliseconds_of([] { must(git.at(g_worktree, {"status", "--porcelain"}), "git status"); }));
      walled_diff.push_back(bench::milliseconds_of(diff));
      git_diff.push_back(bench::milliseconds_of([] { must(git.at(g_worktree, {"diff"}), "git diff"); }));
    }
    bench::print_ratio("sandboxed session's status", bench::median(walled_status), "git status --porcelain",
                       bench::median(git_status), "1.0x");
    bench::print_ratio("sandboxed session's workspace diff", bench::median(walled_diff), "git diff",
                       bench::median(git_diff), "1.0x");
  }
  environment::git_door::set_session_records({});
  g_app.reset();
  bench::remove_tree(g_root);
  return bench::exit_code(code);
}
