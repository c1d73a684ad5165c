/*
 * Prepares a project's repository through libgit2 and GitService, and describes a folder before it
 * is imported. The exclude and first-commit steps answer git and file errors with a log entry,
 * while create_and_push_branch and save_import_config throw. The first-commit path writes the
 * objects, then a branch, then HEAD, then the missing base branches, and pushes last, so a failed
 * push leaves complete local work. Import settings are laid over the loaded project document,
 * which is then committed as a whole.
 */
#include "projects/project_repository.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <git2.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "accounts/forge_clients.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "environment/git_door.hpp"
#include "forge/detect.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;
using environment::GitRemoteAuth;
using environment::GitService;

namespace {

auto logger() { return log::get("vornelith::domain::project_repository"); }

// Whitespace-only input gives an empty string. "\r" is in the set so that a line from a file with
// CRLF endings still matches.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Tells a file that cannot be read (none) from an empty one (an empty string).
std::optional<std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The git directory whose info/exclude governs the repository, or none.
std::optional<stdfs::path> git_dir_of(const stdfs::path& repo) {
  // The error_code overloads make a path that cannot be examined count as absent instead of
  // throwing.
  std::error_code ec;
  const stdfs::path dot_git = repo / ".git";
  if (stdfs::is_directory(dot_git, ec)) return dot_git;
  // A folder without a .git entry, as a bare repository is, gets none, and ensure_git_exclude then
  // does nothing.
  if (!stdfs::is_regular_file(dot_git, ec)) return std::nullopt;
  auto text = read_text(dot_git);
  if (!text) return std::nullopt;
  std::string content = trim(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  if (content.rfind(kPrefix, 0) != 0) return std::nullopt;
  stdfs::path pointer = trim(std::string_view(content).substr(kPrefix.size()));
  // A relative pointer counts from the folder that holds the .git file, not from the process's
  // working directory: "gitdir: ../m/.git/worktrees/w" in /a/w becomes /a/w/../m/.git/worktrees/w.
  if (pointer.is_relative()) pointer = repo / pointer;
  // Git writes the pointer with a trailing slash at times: its last component is the worktree's.
  if (!pointer.has_filename() && pointer.has_parent_path()) pointer = pointer.parent_path();
  // A linked worktree points at <main>/.git/worktrees/<name>: the main .git holds the shared exclude.
  if (pointer.has_parent_path() && pointer.parent_path().has_parent_path()) {
    const stdfs::path grand = pointer.parent_path().parent_path();
    // For /r/.git/worktrees/w the grandparent is /r/.git, and an info or refs entry there marks it
    // as a git directory. Without either, the pointer itself is used if it is a directory.
    if (stdfs::exists(grand / "info", ec) || stdfs::exists(grand / "refs", ec)) return grand;
  }
  if (stdfs::is_directory(pointer, ec)) return pointer;
  return std::nullopt;
}

}  // namespace

void ensure_git_exclude(const stdfs::path& repo_path) {
  auto git_dir = git_dir_of(repo_path);
  if (!git_dir) return;
  const stdfs::path info = *git_dir / "info";
  std::error_code ec;
  // The return value is false for a directory that already exists, which is no failure, so only ec
  // is tested.
  stdfs::create_directories(info, ec);
  if (ec) {
    logger()->warn("Failed to create .git/info/: {}", ec.message());
    return;
  }
  const stdfs::path exclude = info / "exclude";
  // A missing or unreadable file counts as empty; opening it for append below creates a missing
  // one.
  const std::string existing = read_text(exclude).value_or("");
  std::istringstream lines(existing);
  for (std::string line; std::getline(lines, line);) {
    // The whole trimmed line has to match, so a commented-out "#.vorn/logs/" does not count. This
    // test also keeps repeated calls from adding the entry twice.
    if (trim(line) == kLogsExcludeEntry) return;
  }
  std::string append;
  // Without this newline an unfinished last line would merge with the entry: "*.log" would turn
  // into "*.log.vorn/logs/", and both patterns would be lost.
  if (!existing.empty() && existing.back() != '\n') append += '\n';
  append += kLogsExcludeEntry;
  append += '\n';
  std::ofstream out(exclude, std::ios::binary | std::ios::app);
  if (!out) {
    logger()->warn("Failed to write .git/info/exclude: {}", std::strerror(errno));
    return;
  }
  out << append;
  // Flushing brings a buffered write error to light before the stream is tested.
  out.flush();
  if (!out) logger()->warn("Failed to write .git/info/exclude: {}", std::strerror(errno));
}

namespace {

constexpr const char* kInitialPrefix = "ensure_repo_has_initial_commit";

std::string last_git2_message(int rc) { return environment::git2_message(rc); }

// The branch an unborn HEAD names, else "main".
std::string unborn_branch_name(git_repository* repo) {
  git_reference* head = nullptr;
  // git_repository_head fails on an unborn HEAD, so the reference itself is looked up, without
  // following it to a commit.
  if (git_reference_lookup(&head, repo, "HEAD") < 0) return "main";
  environment::ReferencePtr owner(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return "main";
  const char* target = git_reference_symbolic_target(head);
  std::string_view t = target ? target : "";
  constexpr std::string_view kHeads = "refs/heads/";
  // "refs/heads/feature/x" gives "feature/x", slashes kept. A target outside refs/heads/, or with
  // nothing after it, gives "main".
  if (t.substr(0, kHeads.size()) != kHeads || t.size() == kHeads.size()) return "main";
  return std::string(t.substr(kHeads.size()));
}

// The initial commit's id, or none after a logged failure.
std::optional<git_oid> write_initial_commit(git_repository* repo, const std::string& where) {
  git_oid blob;
  // Blob, tree and commit are written straight to the object database. Neither the index nor the
  // working folder is touched, so no .gitignore file appears on disk.
  int rc = git_blob_create_from_buffer(&blob, repo, "", 0);
  if (rc < 0) {
    logger()->warn("{}: failed to write blob for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return std::nullopt;
  }
  git_treebuilder* builder = nullptr;
  git_oid tree_id;
  rc = git_treebuilder_new(&builder, repo, nullptr);
  environment::TreeBuilderPtr builder_owner(builder);
  // Each step runs only if rc is still good, so the first failure skips the rest and its code
  // reaches the single message below.
  if (rc >= 0) rc = git_treebuilder_insert(nullptr, builder, ".gitignore", &blob, GIT_FILEMODE_BLOB);
  if (rc >= 0) rc = git_treebuilder_write(&tree_id, builder);
  if (rc < 0) {
    logger()->warn("{}: failed to build tree for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return std::nullopt;
  }
  git_tree* tree = nullptr;
  rc = git_tree_lookup(&tree, repo, &tree_id);
  if (rc < 0) {
    logger()->warn("{}: failed to find tree for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return std::nullopt;
  }
  environment::TreePtr tree_owner(tree);
  git_signature* sig = nullptr;
  rc = git_signature_default(&sig, repo);
  // git_signature_default fails when no user name or email is configured; the fallback identity
  // lets the commit be made on such a machine.
  if (rc < 0) rc = git_signature_now(&sig, environment::kFallbackUserName, environment::kFallbackUserEmail);
  if (rc < 0) {
    logger()->warn("{}: failed to build signature for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return std::nullopt;
  }
  environment::SignaturePtr sig_owner(sig);
  git_oid commit_id;
  // The null reference name means that no branch moves: the caller places the branch. Zero parents
  // make this a root commit.
  rc = git_commit_create(&commit_id, repo, nullptr, sig, sig, nullptr, "Initial commit", tree, 0, nullptr);
  if (rc < 0) {
    logger()->warn("{}: commit failed for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return std::nullopt;
  }
  return commit_id;
}

}  // namespace

void ensure_repo_has_initial_commit(const stdfs::path& repo_path, const std::optional<GitRemoteAuth>& auth) {
  std::error_code ec;
  if (!stdfs::exists(repo_path, ec)) return;
  environment::git2_init();
  const std::string where = repo_path.string();
  git_repository* raw = nullptr;
  // NO_SEARCH keeps libgit2 from walking up the tree. Otherwise a plain folder inside another
  // repository would open that one, and the commit would land there.
  if (environment::git_door::open_ext(&raw, where.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return;
  environment::RepoPtr repo(raw);
  {
    git_reference* head = nullptr;
    // HEAD resolves, so there is a commit already and nothing is written. This makes a second call
    // on the same repository a no-op.
    if (git_repository_head(&head, repo.get()) == 0) {
      git_reference_free(head);
      return;
    }
  }
  const std::string branch = unborn_branch_name(repo.get());
  auto commit_id = write_initial_commit(repo.get(), where);
  if (!commit_id) return;
  git_commit* commit = nullptr;
  int rc = git_commit_lookup(&commit, repo.get(), &*commit_id);
  if (rc < 0) {
    logger()->warn("{}: failed to find commit for {}: {}", kInitialPrefix, where, last_git2_message(rc));
    return;
  }
  environment::CommitPtr commit_owner(commit);
  git_reference* made = nullptr;
  rc = git_branch_create(&made, repo.get(), branch.c_str(), commit, 1);
  if (rc < 0) {
    logger()->warn("{}: failed to create branch {} for {}: {}", kInitialPrefix, branch, where, last_git2_message(rc));
    return;
  }
  git_reference_free(made);
  // A failure here is only logged, because the commit and its branch exist and the remaining steps
  // do not need HEAD.
  rc = git_repository_set_head(repo.get(), ("refs/heads/" + branch).c_str());
  if (rc < 0) {
    logger()->warn("{}: failed to set HEAD to {} for {}: {}", kInitialPrefix, branch, where, last_git2_message(rc));
  }
  const std::string hex = environment::oid_to_hex(*commit_id);
  logger()->info("{}: created Initial commit {} on {} for {}", kInitialPrefix, hex.substr(0, 8), branch, where);

  // Each branch with the value origin may hold for it: the branches made here at the new root
  // commit must be new on origin (anything there is unrelated history), a base branch that
  // existed before keeps the lease of its remote-tracking ref.
  struct ToPush {
    std::string name;
    bool made_here;
  };
  std::vector<ToPush> to_push{{branch, true}};
  for (const auto& base : project_config::managed_base_branches(repo_path)) {
    bool listed = false;
    for (const auto& p : to_push) listed = listed || p.name == base;
    // Keeps a branch from being listed, and so pushed, twice: if HEAD names "main" and the base
    // branches are "main" and "develop", only "develop" is added here.
    if (listed) continue;
    git_reference* existing = nullptr;
    if (git_branch_lookup(&existing, repo.get(), base.c_str(), GIT_BRANCH_LOCAL) == 0) {
      git_reference_free(existing);
      // An existing branch stays at its own commit and is not moved to the new root.
      to_push.push_back({base, false});
      continue;
    }
    rc = git_branch_create(&made, repo.get(), base.c_str(), commit, 0);
    if (rc < 0) {
      logger()->warn("{}: failed to create branch {} for {}: {}", kInitialPrefix, base, where, last_git2_message(rc));
      // A branch that could not be made is left out of the push list; the others go on.
      continue;
    }
    git_reference_free(made);
    to_push.push_back({base, true});
  }

  // The local work is finished at this point, so missing credentials cost only the push.
  if (!auth) {
    logger()->info("{}: no auth available, leaving branches local for {}", kInitialPrefix, where);
    return;
  }
  std::optional<GitService> svc;
  try {
    svc.emplace(GitService::open(where));
  } catch (const std::exception& e) {
    logger()->warn("{}: failed to open repo for push at {}: {}", kInitialPrefix, where, e.what());
    return;
  }
  if (!svc->has_origin_remote()) return;
  for (const auto& p : to_push) {
    try {
      // No expected tip is passed for a branch made here. The try covers a single branch,
      // tracking_tip included, so one refusal does not stop the next push.
      svc->push_branch(p.name, auth, p.made_here ? std::nullopt : svc->tracking_tip(p.name));
    } catch (const std::exception& e) {
      logger()->warn("{}: failed to push branch {} for {}: {}", kInitialPrefix, p.name, where, e.what());
    }
  }
}

void ensure_repo_has_initial_commit_for_project(const environment::ProjectGitAuthLookup& auth_lookup,
                                                const db::Project& project) {
  try {
    std::optional<GitRemoteAuth> auth;
    // With no linked account, or no lookup to ask, auth stays empty and the branches are made
    // locally only.
    if (project.forge_token_id && auth_lookup) {
      try {
        auth = auth_lookup(project.id);
      } catch (const std::exception&) {
        // An account that cannot be read leaves the branches local, as no account does.
        auth.reset();
      }
    }
    ensure_repo_has_initial_commit(project.path, auth);
  } catch (const std::exception& e) {
    logger()->warn("{}: {}: {}", kInitialPrefix, project.path, e.what());
  }
}

void create_and_push_branch(const stdfs::path& repo_path, const std::string& branch,
                            const std::optional<GitRemoteAuth>& auth) {
  std::optional<GitService> svc;
  try {
    svc.emplace(GitService::open(repo_path.string()));
  } catch (const std::exception& e) {
    throw Error::git(fmt::format("Failed to open repo: {}", e.what()));
  }
  std::string current;
  try {
    current = svc->get_current_branch();
  } catch (const std::exception&) {
    // An unreadable current branch becomes an empty name, which equals no real branch, so the call
    // goes on to look for or create the requested one.
    current.clear();
  }
  if (current == branch) {
    svc->push(auth, false);
    return;
  }
  if (!svc->local_branch_exists(branch)) {
    git_repository* repo = svc->repo();
    git_reference* head = nullptr;
    int rc = git_repository_head(&head, repo);
    environment::ReferencePtr head_owner(head);
    git_commit* commit = nullptr;
    // Peeling turns the reference into the commit the new branch needs. An unborn HEAD has none
    // and ends in the error below, so a repository needs its first commit before a branch can be
    // added this way.
    if (rc >= 0) rc = git_reference_peel(reinterpret_cast<git_object**>(&commit), head, GIT_OBJECT_COMMIT);
    if (rc < 0) throw Error::git(fmt::format("Failed to get HEAD commit: {}", last_git2_message(rc)));
    environment::CommitPtr commit_owner(commit);
    git_reference* made = nullptr;
    // The final 0 means no force: should the name have come into being since the check above, this
    // fails instead of moving that branch.
    rc = git_branch_create(&made, repo, branch.c_str(), commit, 0);
    if (rc < 0) throw Error::git(fmt::format("Failed to create branch '{}': {}", branch, last_git2_message(rc)));
    git_reference_free(made);
  }
  svc->push_branch(branch, auth, svc->tracking_tip(branch));
}

void save_import_config(const stdfs::path& repo_path, const ImportConfigSettings& settings) {
  // The existing document is the starting point, so settings the request does not name survive the
  // save.
  auto config = project_config::load_project_config(repo_path).value_or(project_config::ProjectConfig::default_document());
  if (settings.development_branch || settings.production_branch) {
    // Only a document without a git section gets the default strategies; an existing section keeps
    // its own, and just the branches that were given change.
    if (!config.git) {
      project_config::ProjectGitConfig git;
      git.branch_strategies = project_config::BranchStrategySet{
          "feature", project_config::default_branch_strategy_profiles()};
      config.git = std::move(git);
    }
    if (settings.development_branch) config.git->development_branch = settings.development_branch;
    if (settings.production_branch) config.git->production_branch = settings.production_branch;
  }
  std::vector<project_config::ProjectConfigCommand> commands;
  // Both lists end up in one vector, where the type string is what tells a startup command from an
  // init command.
  auto add = [&](const std::optional<std::vector<CommandSpec>>& specs, const char* type) {
    if (!specs) return;
    for (const auto& c : *specs) commands.push_back({c.name, c.command, type, c.shared});
  };
  add(settings.startup_commands, "startup");
  add(settings.init_commands, "init");
  // The list is replaced, not merged: startup [a] and init [b, c] give [a, b, c], and earlier
  // commands are gone. With no lists, or only empty ones, the document keeps its commands.
  if (!commands.empty()) config.commands = std::move(commands);

  std::optional<GitService> svc;
  try {
    svc.emplace(GitService::open(repo_path.string()));
  } catch (const std::exception& e) {
    throw Error::git(fmt::format("Failed to open repo for config save: {}", e.what()));
  }
  std::string yaml;
  try {
    // Serializing comes before the commit, so a document that cannot be written out leaves the
    // configuration branch unchanged.
    yaml = project_config::to_yaml(config);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to serialize config: {}", e.what()));
  }
  svc->commit_to_orphan_branch(std::string(project_config::kConfigPath), yaml, "Save import config",
                               std::string(project_config::kConfigBranch));
}

}  // namespace vornelith::projects

namespace vornelith::projects {

namespace {

std::string folder_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // filename() is empty for a path that ends in a slash, hence the trimming first: "/src/app//"
  // gives "app", while "/" keeps its slash and gives "Untitled".
  const std::string name = stdfs::path(std::string(path)).filename().string();
  if (name.empty() || name == "/" || name == "..") return "Untitled";
  // A file name may hold bytes that are not UTF-8; they are made valid before the name goes into
  // the answer.
  return utf8::to_valid(name);
}

}  // namespace

FolderAnalysis analyze_folder_for_state(state::AppState& app, const std::string& path) {
  FolderAnalysis analysis;
  // Set before the repository is opened, so that each early return below still carries a name.
  analysis.folder_name = folder_name_of(path);
  std::optional<environment::GitService> repo;
  try {
    repo.emplace(environment::GitService::open(path));
  } catch (const std::exception&) {
    return analysis;
  }
  analysis.is_git_repo = true;
  analysis.remote_url = repo->get_remote_url();
  analysis.has_remote = analysis.remote_url.has_value();
  // Without a remote there is no forge to detect, and forge_info and matching_token_id stay empty.
  if (!analysis.remote_url) return analysis;
  if (const auto url = accounts::git_provider::forge_origin_url(*repo, *app.database_slot))
    analysis.forge_info = forge::detect::detect_forge_from_url(*url);
  if (analysis.forge_info) {
    const db::Database db = app.database();
    // Accounts are matched by hostname alone and the first one is offered; with no match the id
    // stays empty while forge_info is still reported.
    auto accounts = db::get_forge_tokens_for_hostname(db, analysis.forge_info->hostname);
    if (!accounts.empty()) analysis.matching_token_id = accounts.front().id;
  }
  return analysis;
}

}  // namespace vornelith::projects
