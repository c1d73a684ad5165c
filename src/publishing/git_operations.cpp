#include "publishing/git_operations.hpp"

#include <git2.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_door.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"

namespace vornelith::publishing::git_operations {

namespace {

using environment::GitService;

[[noreturn]] void fail(std::string_view step, int rc) {
  throw Error::git(fmt::format("{}: {}", step, environment::git2_message(rc)));
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct VersionFileRow {
  const char* path;
  const char* kind;
};
constexpr VersionFileRow kVersionFiles[] = {
    {"package.json", "json"}, {"Cargo.toml", "toml"}, {"pyproject.toml", "toml"},
    {"tauri.conf.json", "json"}, {"version.txt", "text"},
};

// The first occurrence of `from` replaced by `to`; `text` unchanged when there is none.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

std::optional<std::string> extract_json_version(std::string_view text) {
  auto doc = codec::Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> extract_toml_version(std::string_view text, std::string_view path) {
  std::vector<std::string_view> headers;
  if (path == "pyproject.toml")
    headers = {"[project]", "[tool.poetry]"};
  else
    headers = {"[package]"};
  bool inside = false;
  size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      inside = std::find(headers.begin(), headers.end(), line) != headers.end();
      continue;
    }
    if (!inside || line.size() < 7 || line.substr(0, 7) != "version") continue;
    auto rest = line.substr(7);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos
                                                 ? rest.size()
                                                 : rest.find_first_not_of(" \t\r\n\v\f")));
    if (rest.empty() || rest.front() != '=') continue;
    auto value = trim(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

void create_tag(const std::string& path, const std::optional<environment::GitRemoteAuth>& auth,
                const std::string& tag_name, const std::string& message, const std::optional<std::string>& branch) {
  environment::git2_init();
  git_repository* raw = nullptr;
  int rc = environment::git_door::open(&raw, path.c_str());
  if (rc < 0) fail("Failed to open repo", rc);
  environment::RepoPtr repo(raw);

  environment::ObjectPtr target;
  {
    git_reference* ref = nullptr;
    if (!branch) {
      rc = git_repository_head(&ref, repo.get());
      if (rc < 0) fail("Failed to get HEAD", rc);
    } else {
      rc = git_reference_lookup(&ref, repo.get(), ("refs/heads/" + *branch).c_str());
      if (rc < 0) fail(fmt::format("Branch '{}' not found", *branch), rc);
    }
    environment::ReferencePtr owner(ref);
    git_object* commit = nullptr;
    rc = git_reference_peel(&commit, ref, GIT_OBJECT_COMMIT);
    if (rc < 0) fail(branch ? "Failed to peel branch to commit" : "Failed to peel HEAD to commit", rc);
    target.reset(commit);
  }
  git_signature* sig = nullptr;
  rc = git_signature_default(&sig, repo.get());
  if (rc < 0) fail("Failed to get signature", rc);
  environment::SignaturePtr sig_owner(sig);
  git_oid tag_id;
  rc = git_tag_create(&tag_id, repo.get(), tag_name.c_str(), target.get(), sig, message.c_str(), 0);
  if (rc < 0) fail(fmt::format("Failed to create tag '{}'", tag_name), rc);

  if (!auth) throw Error::git("No saved account is available, so the tag could not be pushed to the remote");
  environment::OpenedRemote remote;
  rc = environment::open_remote(remote, repo.get(), "origin", GIT_DIRECTION_PUSH);
  if (rc < 0) fail("Failed to find remote 'origin'", rc);
  auto creds = environment::build_credentials_callback(auth, path);
  git_push_options opts = environment::git2_options(git_push_options_init, GIT_PUSH_OPTIONS_VERSION);
  creds->attach(opts.callbacks);
  std::vector<std::string> specs{fmt::format("refs/tags/{0}:refs/tags/{0}", tag_name)};
  environment::StrArrayView arr(specs);
  rc = git_remote_push(remote.get(), arr.get(), &opts);
  if (rc < 0) fail("Failed to push tag", rc);
}

std::vector<DetectedVersionFile> detect_version_files(const std::string& path, const std::optional<std::string>& branch) {
  auto repo = GitService::open(path);
  const std::string rev = branch ? "refs/heads/" + *branch : "HEAD";
  std::vector<DetectedVersionFile> out;
  for (const auto& row : kVersionFiles) {
    std::optional<std::string> content;
    try {
      content = repo.read_file_from_ref(rev, row.path);
    } catch (const std::exception&) {
      continue;
    }
    if (!content || !utf8::is_valid(*content)) continue;
    std::optional<std::string> version;
    const std::string_view kind = row.kind;
    if (kind == "json") {
      version = extract_json_version(*content);
    } else if (kind == "toml") {
      version = extract_toml_version(*content, row.path);
    } else {
      auto t = trim(*content);
      if (!t.empty()) version = std::string(t);
    }
    if (version) out.push_back({row.path, *version, row.kind});
  }
  return out;
}

void bump_version(const std::string& path, const std::vector<std::string>& files, const std::string& old_version,
                  const std::string& new_version, const std::optional<std::string>& expected_branch) {
  auto repo = GitService::open(path);
  if (!expected_branch) throw Error::git("expected_branch is required for version bump");
  const std::string& branch = *expected_branch;
  if (!repo.local_branch_exists(branch))
    throw Error::git(fmt::format("Branch '{}' not found. Aborting version bump.", branch));
  const std::string rev = "refs/heads/" + branch;
  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& file : files) {
    auto content = repo.read_file_from_ref(rev, file);
    if (!content) throw Error::git(fmt::format("File '{}' not found on branch '{}'", file, branch));
    if (!utf8::is_valid(*content))
      throw Error::git(fmt::format("File '{}' is not valid UTF-8: invalid utf-8 sequence", file));
    std::string updated;
    if (ends_with(file, ".json")) {
      const std::string spaced = "\"version\": ";
      const std::string compact = "\"version\":";
      const std::string quoted_old = "\"" + old_version + "\"", quoted_new = "\"" + new_version + "\"";
      if (content->find(spaced + quoted_old) != std::string::npos)
        updated = replace_first(*content, spaced + quoted_old, spaced + quoted_new);
      else
        updated = replace_first(*content, compact + quoted_old, compact + quoted_new);
    } else if (ends_with(file, ".toml")) {
      updated = replace_first(*content, "version = \"" + old_version + "\"", "version = \"" + new_version + "\"");
    } else {
      updated = new_version + "\n";
    }
    if (updated == *content)
      throw Error::git(fmt::format("Version '{}' not found in '{}' \u2014 file may use unexpected formatting",
                                   old_version, file));
    changed.emplace_back(file, std::move(updated));
  }
  if (changed.empty()) return;
  repo.commit_files_to_branch(branch, changed, "chore: release v" + new_version);
}

std::vector<TargetBranch> list_target_branches(const std::string& path) {
  auto repo = GitService::open(path);
  auto [dev, prod] = repo.detect_default_branches();
  std::vector<std::string> bases{dev};
  if (prod && *prod != dev) bases.push_back(*prod);

  std::vector<std::string> remote;
  try {
    for (const auto& name : repo.list_remote_branches()) {
      if (name.rfind("origin/", 0) != 0) continue;
      std::string short_name = name.substr(7);
      if (short_name == "HEAD") continue;
      if (repo.is_orphan_remote_branch(short_name, bases)) continue;
      remote.push_back(std::move(short_name));
    }
  } catch (const std::exception&) {
    remote.clear();
  }
  std::vector<std::string> local;
  try {
    local = repo.list_local_branches();
  } catch (const std::exception&) {
  }
  std::vector<TargetBranch> out;
  std::set<std::string> remote_set(remote.begin(), remote.end());
  for (auto& name : remote) out.push_back({name, false});
  for (auto& name : local) {
    if (remote_set.count(name) || name.rfind("feature/", 0) == 0 || name.rfind("vornelith/", 0) == 0) continue;
    out.push_back({name, true});
  }
  std::stable_sort(out.begin(), out.end(), [](const TargetBranch& a, const TargetBranch& b) { return a.name < b.name; });
  return out;
}

PromoteResult promote_branch(const std::string& path, const std::optional<environment::GitRemoteAuth>& auth,
                             const std::string& source, const std::string& target, const PromoteHooks& hooks) {
  auto repo = GitService::open(path);
  repo.fetch_all(auth);
  // What this fetch saw of origin's target: the push may replace that and nothing newer.
  const auto lease = repo.tracking_tip(target);
  // The normalisation below would move a managed base branch onto origin's tip and take its own
  // commits off it: such a source or target is refused while both branches are as they were.
  repo.refuse_local_only_commits(source);
  repo.refuse_local_only_commits(target);
  repo.fast_forward_local_branches();
  repo.normalize_managed_base_branches(project_config::managed_base_branches(path));
  repo.verify_branch_synced(source);
  repo.verify_branch_synced(target);
  if (!repo.local_branch_exists(target)) {
    try {
      repo.create_local_from_remote(target);
    } catch (const Error& e) {
      throw Error::git(fmt::format("Target branch '{}' not found locally or in remote: {}", target, e.message()));
    }
  }
  auto before = repo.branch_tip_oid(target);
  auto tip = repo.integrate_ref_into_branch("refs/heads/" + source, source, target, false, std::nullopt);
  PromoteResult result;
  result.commit_oid = tip;
  if (before && *before == tip)
    result.merge_type = "up_to_date";
  else if (repo.branch_tip_oid(source) == std::optional<std::string>(tip))
    result.merge_type = "fast_forward";
  else
    result.merge_type = "merge";

  if (repo.has_origin_remote()) {
    if (hooks.before_push) hooks.before_push();
    try {
      repo.push_branch(target, auth, lease);
    } catch (const Error& e) {
      throw Error::git(fmt::format("Merge succeeded locally but push failed: {}. You may need to push manually.",
                                   e.message()));
    }
  }
  return result;
}

}  // namespace vornelith::publishing::git_operations
