#include "projects/project_import.hpp"

#include <git2.h>

#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "db/database.hpp"
#include "environment/git_door.hpp"
#include "forge/accounts.hpp"
#include "projects/repository_clone.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::project_import"); }

std::string lossy(const stdfs::path& p) { return utf8::to_valid(p.native()); }

void emit_stage(state::AppState& app, const char* stage) {
  events::emit_event(*app.events, "import:progress", ImportProgressPayload{stage});
}

std::string libgit2_message() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

environment::GitService open_service(const stdfs::path& path, const char* what = "Failed to open repo") {
  try {
    return environment::GitService::open(path.string());
  } catch (const Error& e) {
    throw Error::git(fmt::format("{}: {}", what, e.display()));
  }
}

bool opens_as_bare_repository(const stdfs::path& dir) {
  git_repository* repo = nullptr;
  if (environment::git_door::open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return false;
  environment::RepoPtr owner(repo);
  return git_repository_is_bare(repo);
}

// The bare conversion deletes the working tree: a folder whose files are not all committed is
// refused before anything is made (a folder that is not yet a repository counts as such when it
// holds anything at all).
void refuse_uncommitted_work(const stdfs::path& folder, bool has_git_dir) {
  static const char* kRefusal =
      "The folder has uncommitted or untracked files; commit or remove them before importing.";
  std::error_code ec;
  if (!has_git_dir) {
    if (opens_as_bare_repository(folder)) return;
    if (stdfs::is_directory(folder, ec) && !stdfs::is_empty(folder, ec)) throw Error::invalid_operation(kRefusal);
    return;
  }
  uint32_t count = 0;
  try {
    count = environment::GitService::open(folder.string()).status_count();
  } catch (const Error& e) {
    throw Error::git("Failed to open repo: " + e.display());
  }
  if (count > 0) throw Error::invalid_operation(kRefusal);
}

// The credentials of step 3: every problem leaves none (or the stored token when only the refresh
// fails).
std::optional<environment::GitRemoteAuth> initial_commit_auth(state::AppState& app,
                                                              const std::optional<std::string>& token_id) {
  if (!token_id) return std::nullopt;
  try {
    auto account = accounts::forge_accounts::read_account(app, *token_id);
    if (!account) return std::nullopt;
    std::string token = account->token;
    if (accounts::forge_accounts::is_oauth_account(*account)) {
      try {
        token = accounts::forge_accounts::ensure_fresh_oauth_token(app, *account);
      } catch (const std::exception&) {
      }
    }
    return accounts::forge_accounts::git_remote_auth(*account, token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The account for a forge request and a push: a missing account is "Account not found".
struct ResolvedAccount {
  db::ForgeTokenRow row;
  std::string token;
  bool oauth = false;
};

ResolvedAccount resolve_account(state::AppState& app, const std::string& token_id) {
  auto account = accounts::forge_accounts::read_account(app, token_id);
  if (!account) throw Error::not_found("Account not found");
  ResolvedAccount out{*account, account->token, accounts::forge_accounts::is_oauth_account(*account)};
  if (out.oauth) out.token = accounts::forge_accounts::ensure_fresh_oauth_token(app, *account);
  return out;
}

// The account's forge type; a stored text naming none fails as a forge error.
forge::ForgeType forge_type_of(const ResolvedAccount& account) {
  try {
    return forge::parse_forge_type(account.row.forge_type);
  } catch (const std::invalid_argument& e) {
    throw Error::forge(e.what());
  }
}

forge::CreatedRepository create_remote(const ResolvedAccount& account, forge::ForgeType type,
                                       const forge::CreateRepository& request) {
  // An OAuth account signs in with its token alone: no user name goes with it.
  const std::optional<std::string> username = account.oauth ? std::nullopt : account.row.username;
  return forge::create_repo_for_forge(type, account.row.hostname, account.token, username, account.oauth, request);
}

// The initial commit is made without touching the index or the files: its empty .gitignore is
// checked out, or the folder would show it deleted and the bare conversion would refuse it.
void check_out_initial_commit(const stdfs::path& folder) {
  git_repository* repo = nullptr;
  if (environment::git_door::open(&repo, folder.c_str()) < 0) return;
  environment::RepoPtr owner(repo);
  if (git_repository_is_bare(repo)) return;
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) < 0) return;  // no initial commit was made
  git_reference_free(head);
  auto options = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING;
  if (git_checkout_head(repo, &options) < 0)
    logger()->warn("import: checking out the initial commit in {} failed: {}", lossy(folder), libgit2_message());
}

std::string last_component(const stdfs::path& folder) {
  stdfs::path p = folder.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return utf8::to_valid(p.filename().native());
}

}  // namespace

void check_branch_name(const std::optional<std::string>& branch, std::string_view key) {
  if (!branch) return;
  environment::git2_init();
  int valid = 0;
  const bool ok = !branch->starts_with('-') && branch->find('\0') == std::string::npos &&
                  git_branch_name_is_valid(&valid, branch->c_str()) == 0 && valid;
  if (!ok) {
    throw Error::invalid_operation(
        fmt::format("{} is not a valid branch name: {}", key, utf8::to_valid(*branch)));
  }
}

db::Project import_project_for_state(state::AppState& app, const ImportProjectRequest& request) {
  const stdfs::path folder = request.path;
  check_branch_name(request.development_branch, "development_branch");
  check_branch_name(request.production_branch, "production_branch");
  std::error_code ec;
  const bool has_git_dir = stdfs::is_directory(stdfs::symlink_status(folder / ".git", ec));
  refuse_uncommitted_work(folder, has_git_dir);

  // 1. A folder that is no repository yet becomes one (a bare repository already is one).
  if (!has_git_dir && !opens_as_bare_repository(folder)) {
    emit_stage(app, "initializing_git");
    environment::git2_init();
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, folder.c_str(), 0) < 0)
      throw Error::git("Failed to init repository: " + libgit2_message());
    git_repository_free(repo);
  }
  // 2.
  environment::GitService service = open_service(folder);

  // 3. The initial commit of a repository without one.
  {
    git_repository* repo = nullptr;
    if (environment::git_door::open(&repo, folder.c_str()) == 0) {
      environment::RepoPtr owner(repo);
      git_reference* head = nullptr;
      const bool born = git_repository_head(&head, repo) == 0;
      if (head) git_reference_free(head);
      owner.reset();
      if (!born) {
        emit_stage(app, "initial_commit");
        ensure_repo_has_initial_commit(folder, initial_commit_auth(app, request.token_id));
        check_out_initial_commit(folder);
      }
    }
  }

  // 4. The remote, created on the account's forge when there is none.
  std::optional<std::string> remote_url = service.get_remote_url();
  if (!service.has_origin_remote()) {
    if (!request.token_id) throw Error::invalid_operation("A connected account is required to import a project");
    ResolvedAccount account = resolve_account(app, *request.token_id);
    const forge::ForgeType type = forge_type_of(account);
    std::string name = request.repo_name.value_or(last_component(folder));
    if (name.empty()) name = "untitled";
    emit_stage(app, "creating_repository");
    forge::CreateRepository create{name,
                                   request.description,
                                   request.organization,
                                   request.project_key,
                                   request.is_private.value_or(true),
                                   request.is_personal.value_or(true)};
    forge::CreatedRepository created = create_remote(account, type, create);
    git_repository* repo = nullptr;
    if (environment::git_door::open(&repo,
                                    folder.c_str()) < 0) throw Error::git("Failed to open repo: " + libgit2_message());
    environment::RepoPtr owner(repo);
    git_remote* remote = nullptr;
    if (git_remote_create(&remote, repo, "origin", created.clone_url.c_str()) < 0)
      throw Error::git("Failed to add origin remote: " + libgit2_message());
    git_remote_free(remote);
    remote_url = created.clone_url;
  }

  // 5. Push the current branch and the requested ones.
  emit_stage(app, "pushing");
  std::optional<environment::GitRemoteAuth> push_auth;
  if (request.token_id) {
    if (auto account = accounts::forge_accounts::read_account(app, *request.token_id)) {
      std::string token = accounts::forge_accounts::is_oauth_account(*account)
                              ? accounts::forge_accounts::ensure_fresh_oauth_token(app, *account)
                              : account->token;
      push_auth = accounts::forge_accounts::git_remote_auth(*account, token);
    }
  }
  {
    environment::GitService pusher = open_service(folder);
    pusher.push(push_auth, false);
    if (request.development_branch) create_and_push_branch(folder, *request.development_branch, push_auth);
    if (request.production_branch) {
      std::string current;
      try {
        current = pusher.get_current_branch();
      } catch (const std::exception&) {
      }
      if (*request.production_branch != current &&
          (!request.development_branch || *request.development_branch != *request.production_branch))
        create_and_push_branch(folder, *request.production_branch, push_auth);
    }
  }

  // 6.
  emit_stage(app, "converting");
  environment::convert_to_bare(folder);

  // 7. Register, or reuse the project registered for this folder.
  emit_stage(app, "registering");
  db::Project project;
  bool created_row = false;
  {
    db::Database database = app.database();
    const std::string path_text = lossy(folder);
    std::optional<db::Project> found;
    for (db::Project& p : db::list_projects(database)) {
      if (p.path == path_text) {
        found = std::move(p);
        break;
      }
    }
    if (found) {
      project = *found;
      if (request.token_id) {
        try {
          db::update_project_forge_token(database, project.id, *request.token_id);
        } catch (const std::exception& e) {
          logger()->debug("import: linking account to project {} failed: {}", project.id, e.what());
        }
        project = db::get_project(database, project.id);
        events::emit_event(*app.events, "projects:updated", project);
      }
    } else {
      db::CreateProject row;
      std::string name = last_component(folder);
      row.name = name.empty() ? "Untitled" : name;
      row.path = path_text;
      row.source = "cloned";
      row.clone_url = remote_url;
      project = db::create_project(database, row);
      created_row = true;
      if (request.token_id) {
        try {
          db::update_project_forge_token(database, project.id, *request.token_id);
        } catch (const std::exception& e) {
          logger()->debug("import: linking account to project {} failed: {}", project.id, e.what());
        }
        project = db::get_project(database, project.id);
      }
    }
  }

  // 8.
  save_import_config(folder, {request.development_branch, request.production_branch, request.startup_commands,
                              request.init_commands});
  // 9.
  if (created_row) events::emit_event(*app.events, "projects:created", project);
  return project;
}

db::Project create_new_project_for_state(state::AppState& app, const CreateNewProjectRequest& request) {
  check_plain_path_component(request.repo_name, "repo_name");
  check_branch_name(request.development_branch, "development_branch");
  check_branch_name(request.production_branch, "production_branch");

  // 1, 2.
  ResolvedAccount account = resolve_account(app, request.token_id);
  const forge::ForgeType type = forge_type_of(account);

  // 3.
  emit_stage(app, "creating_repository");
  forge::CreateRepository create{request.repo_name,  request.description, request.organization,
                                 request.project_key, request.is_private,  request.is_personal};
  forge::CreatedRepository created = create_remote(account, type, create);

  // 4. Every component of the forge's full name must be a plain folder name: its owner names a
  // directory below the clone directory.
  const size_t slash = created.full_name.find('/');
  const std::string owner = slash == std::string::npos ? created.full_name : created.full_name.substr(0, slash);
  {
    std::string_view rest = created.full_name;
    for (;;) {
      const size_t next = rest.find('/');
      check_plain_path_component(rest.substr(0, next), "owner");
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  const stdfs::path clone_dir = settings::read_settings(*app.settings).repositories.clone_directory;
  const stdfs::path location = clone_dir / owner / request.repo_name;

  // 5.
  std::error_code ec;
  if (stdfs::exists(stdfs::status(location, ec)))
    throw Error::invalid_operation("Directory already exists: " + lossy(location));
  stdfs::create_directories(location, ec);
  if (ec) throw Error::internal("Failed to create directory: " + ec.message());

  // 6.
  emit_stage(app, "initializing_git");
  environment::git2_init();
  git_repository* raw = nullptr;
  if (git_repository_init(&raw, location.c_str(), 1) < 0)
    throw Error::git("Failed to init bare repository: " + libgit2_message());
  environment::RepoPtr repo(raw);
  {
    git_remote* remote = nullptr;
    if (git_remote_create(&remote, repo.get(), "origin", created.clone_url.c_str()) < 0)
      throw Error::git("Failed to add origin remote: " + libgit2_message());
    git_remote_free(remote);
  }
  mark_new_store(location, created.clone_url);

  // 7. "Initial commit" with an empty .gitignore, always on main.
  emit_stage(app, "initial_commit");
  {
    auto step = [](int rc, const char* what) {
      if (rc < 0) throw Error::git(fmt::format("{}: {}", what, libgit2_message()));
    };
    git_oid blob;
    step(git_blob_create_from_buffer(&blob, repo.get(), "", 0), "Failed to create blob");
    git_treebuilder* raw_builder = nullptr;
    step(git_treebuilder_new(&raw_builder, repo.get(), nullptr), "Failed to create tree builder");
    environment::TreeBuilderPtr builder(raw_builder);
    step(git_treebuilder_insert(nullptr, builder.get(), ".gitignore", &blob, GIT_FILEMODE_BLOB),
         "Failed to insert .gitignore");
    git_oid tree_id;
    step(git_treebuilder_write(&tree_id, builder.get()), "Failed to write tree");
    git_tree* raw_tree = nullptr;
    step(git_tree_lookup(&raw_tree, repo.get(), &tree_id), "Failed to find tree");
    environment::TreePtr tree(raw_tree);
    environment::SignaturePtr signature;
    {
      git_signature* sig = nullptr;
      if (git_signature_default(&sig, repo.get()) < 0)
        step(git_signature_now(&sig, environment::kFallbackUserName, environment::kFallbackUserEmail),
             "Failed to get signature");
      signature.reset(sig);
    }
    git_oid commit_id;
    step(git_commit_create(&commit_id, repo.get(), nullptr, signature.get(), signature.get(), nullptr,
                           "Initial commit", tree.get(), 0, nullptr),
         "Failed to create initial commit");
    step(git_repository_set_head(repo.get(), "refs/heads/main"), "Failed to set HEAD");
    git_commit* raw_commit = nullptr;
    step(git_commit_lookup(&raw_commit, repo.get(), &commit_id), "Failed to find commit");
    environment::CommitPtr commit(raw_commit);
    git_reference* branch = nullptr;
    step(git_branch_create(&branch, repo.get(), "main", commit.get(), 1), "Failed to create main branch");
    git_reference_free(branch);
  }
  repo.reset();

  // 8. Push into the repository just created.
  emit_stage(app, "pushing");
  const environment::GitRemoteAuth auth = accounts::forge_accounts::git_remote_auth(account.row, account.token);
  {
    environment::GitService pusher = open_service(location);
    // The repository was just made empty (never initialised by the forge): main must not exist there.
    pusher.push_branch("main", auth, std::nullopt);
  }
  if (request.development_branch) create_and_push_branch(location, *request.development_branch, auth);
  if (request.production_branch && *request.production_branch != "main" &&
      (!request.development_branch || *request.development_branch != *request.production_branch))
    create_and_push_branch(location, *request.production_branch, auth);

  // 9.
  emit_stage(app, "registering");
  db::Project project;
  {
    db::Database database = app.database();
    db::CreateProject row;
    row.name = request.repo_name;
    row.path = lossy(location);
    row.source = "cloned";
    row.clone_url = created.clone_url;
    project = db::create_project(database, row);
    try {
      db::update_project_forge_token(database, project.id, request.token_id);
    } catch (const std::exception& e) {
      logger()->debug("create: linking account to project {} failed: {}", project.id, e.what());
    }
    project = db::get_project(database, project.id);
  }

  // 10.
  save_import_config(location, {request.development_branch, request.production_branch, request.startup_commands,
                                request.init_commands});

  // 11.
  events::emit_event(*app.events, "projects:created", project);
  return project;
}

}  // namespace vornelith::projects
