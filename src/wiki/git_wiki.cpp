#include "wiki/git_wiki.hpp"

#include <fmt/format.h>
#include <git2.h>


#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_remote_config.hpp"
#include "forge/frame.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "sandbox/profile_builder.hpp"

namespace vornelith::wiki {

namespace {

namespace stdfs = std::filesystem;
using namespace environment;

constexpr const char* kRefspec = "refs/heads/*:refs/heads/*";

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Unicode lower-casing, with a fast path for ASCII text (most wiki pages).
std::string lower(std::string_view s) {
  if (!is_ascii(s)) return utf8::to_lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Byte offset of character `n` of valid UTF-8 text.
size_t byte_of_char(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) i += utf8::char_at(text, i).length;
  return i;
}

std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::optional<stdfs::path> cache_root() {
  stdfs::path root = sandbox::xdg_cache_home();
  if (root.empty() || root.is_relative()) return std::nullopt;
  return root;
}

void check_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
      segment.find('\0') != std::string_view::npos)
    throw Error::forge(fmt::format("Invalid wiki repository path segment: '{}'", segment));
}

stdfs::path wiki_path(const std::string& host, const std::string& owner, const std::string& repo) {
  const std::optional<stdfs::path> root = cache_root();
  if (!root) throw Error::config("Could not determine cache directory");
  check_segment(host);
  check_segment(repo);
  stdfs::path path = *root / "vornelith" / "wikis" / host;
  size_t start = 0;
  for (size_t slash;; start = slash + 1) {
    slash = owner.find('/', start);
    const std::string part = owner.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    check_segment(part);
    path /= part;
    if (slash == std::string::npos) break;
  }
  return path / (repo + ".git");
}

RepoPtr open_bare(const stdfs::path& path) {
  git2_init();
  git_repository* raw = nullptr;
  const int rc = git_repository_open_bare(&raw, path.c_str());
  if (rc < 0) throw Error::git(fmt::format("Failed to open wiki repo: {}", git2_message(rc)));
  return RepoPtr(raw);
}

void fetch_clone(const stdfs::path& path, const std::optional<GitRemoteAuth>& auth) {
  RepoPtr repo = open_bare(path);
  RemoteConfig origin;
  const int rc = read_remote_config(origin, repo.get(), "origin");
  if (rc < 0) throw Error::git(fmt::format("No origin remote in wiki repo: {}", git2_message(rc)));
  try {
    git_cli::fetch(path, "origin", origin.url, {kRefspec}, false, auth);
  } catch (const std::exception& e) {
    throw Error::git(fmt::format("Failed to fetch wiki repo: {}", e.what()));
  }
}

TreePtr wiki_tree(git_repository* repo) {
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, "refs/heads/master");
  if (rc < 0) rc = git_reference_lookup(&raw, repo, "refs/heads/main");
  if (rc < 0) throw Error::git(fmt::format("No HEAD ref in wiki repo: {}", git2_message(rc)));
  ReferencePtr ref(raw);
  git_object* commit = nullptr;
  rc = git_reference_peel(&commit, ref.get(), GIT_OBJECT_COMMIT);
  if (rc < 0) throw Error::git(fmt::format("Failed to peel to commit: {}", git2_message(rc)));
  ObjectPtr owned(commit);
  git_tree* tree = nullptr;
  rc = git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit));
  if (rc < 0) throw Error::git(fmt::format("Failed to get tree: {}", git2_message(rc)));
  return TreePtr(tree);
}

struct WalkState {
  git_repository* repo;
  const GitWiki* wiki;
  std::string query;
  std::vector<WikiSearchResult> hits;
};

int visit(const char*, const git_tree_entry* entry, void* payload) {
  auto* state = static_cast<WalkState*>(payload);
  if (state->hits.size() >= kMaxHits) return -1;
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  const std::string_view name = git_tree_entry_name(entry);
  if (!name.ends_with(".md")) return 0;
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, state->repo, git_tree_entry_id(entry)) < 0) return 0;
  BlobPtr blob(raw);
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<size_t>(git_blob_rawsize(blob.get())));
  const std::string content = utf8::is_valid(bytes) ? std::string(bytes) : utf8::to_valid(bytes);
  const bool in_name = lower(name).find(state->query) != std::string::npos;
  const bool in_content = lower(content).find(state->query) != std::string::npos;
  if (!in_name && !in_content) return 0;
  const std::string slug(name.substr(0, name.size() - 3));
  state->hits.push_back({title_from_slug(slug), slug, git_wiki_snippet(content, state->query), state->wiki->page_url(slug)});
  return 0;
}

}  // namespace

std::string git_wiki_snippet(std::string_view content, std::string_view lower_query) {
  const std::string lowered = lower(content);
  const size_t at = lowered.find(lower_query);
  if (at == std::string::npos) return first_chars(content, 120);
  const bool ascii = lowered.size() == content.size() && is_ascii(lowered);
  const size_t start = ascii ? at : utf8::char_count(std::string_view(lowered).substr(0, at));
  const size_t end = ascii ? at + lower_query.size()
                           : utf8::char_count(std::string_view(lowered).substr(0, at + lower_query.size()));
  const size_t total = ascii ? content.size() : utf8::char_count(content);
  const size_t from = start > 60 ? start - 60 : 0;
  const size_t to = std::min(total, end + 60);
  const size_t b = ascii ? from : byte_of_char(content, from);
  const size_t e = ascii ? to : byte_of_char(content, to);
  std::string snippet = trim(content.substr(b, e - b));
  if (from > 0) snippet = "..." + snippet;
  if (to < total) snippet += "...";
  return snippet;
}

GitWiki::GitWiki(std::string host, std::string owner, std::string repo, std::optional<WikiAuth> auth,
                 forge::ForgeType forge_type)
    : host_(std::move(host)), owner_(std::move(owner)), repo_(std::move(repo)), auth_(std::move(auth)),
      forge_type_(forge_type) {}

stdfs::path GitWiki::cache_dir() const { return wiki_path(host_, owner_, repo_); }

std::string GitWiki::clone_url() const {
  const std::string base = issues::tracker_endpoints().wiki_clone_base;
  const std::string origin = base.empty() ? "https://" + host_ : base;
  if (forge_type_ == forge::ForgeType::Bitbucket) return fmt::format("{}/{}/{}.git/wiki", origin, owner_, repo_);
  return fmt::format("{}/{}/{}.wiki.git", origin, owner_, repo_);
}

std::string GitWiki::page_url(std::string_view slug) const {
  if (forge_type_ == forge::ForgeType::GitLab) return fmt::format("https://{}/{}/{}/-/wikis/{}", host_, owner_, repo_, slug);
  return fmt::format("https://{}/{}/{}/wiki/{}", host_, owner_, repo_, slug);
}

std::optional<GitRemoteAuth> GitWiki::remote_auth() const {
  if (!auth_) return std::nullopt;
  return GitRemoteAuth{auth_->token, auth_->is_oauth, host_};
}

void GitWiki::github_has_wiki() const {
  if (!auth_) throw Error::forge("No saved GitHub account is available");
  const issues::TrackerEndpoints e = issues::tracker_endpoints();
  const std::string api = host_ == e.github_public_host ? e.github_api : issues::https_base(host_, "/api/v3");
  http::Request r;
  r.url = api + "/repos/" + forge::segment(owner_, "owner") + "/" + forge::segment(repo_, "repository");
  r.token_scope = issues::provider_token_scope("github", host_);
  r.headers = {{"Authorization", "Bearer " + auth_->token},
               {"Accept", "application/vnd.github+json"},
               {"User-Agent", "Vornelith"}};
  http::Response response;
  try {
    response = http::api_client()->send(r);
  } catch (const std::exception& ex) {
    throw Error::forge("GitHub API request failed: " + error_chain(ex));
  }
  if (!response.ok()) throw Error::forge("GitHub API returned " + response.status_text());
  const codec::Json j = codec::Json::parse(response.body, nullptr, false);
  if (j.is_discarded()) throw Error::forge("Failed to parse GitHub response: invalid JSON");
  if (!(j.is_object() && j.contains("has_wiki") && j["has_wiki"].is_boolean() && j["has_wiki"].get<bool>()))
    throw Error::forge("Wiki is not enabled for this repository.");
}

stdfs::path GitWiki::ensure_cloned() const {
  const stdfs::path path = cache_dir();
  std::error_code ec;
  if (stdfs::exists(path, ec)) {
    fetch_clone(path, remote_auth());
    return path;
  }
  if (forge_type_ == forge::ForgeType::GitHub) github_has_wiki();
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::internal(fmt::format("Failed to create wiki cache dir: {}", ec.message()));
  // The clone is made beside its place and renamed there only once complete: a crash or a
  // refused clone leaves nothing at the path, so the next call clones again.
  const stdfs::path temp = path.parent_path() / ("." + path.filename().string() + ".clone-" + hex_encode(random_bytes(6)));
  try {
    git2_init();
    git_repository* raw = nullptr;
    git2_check(git_repository_init(&raw, temp.c_str(), 1), "init wiki clone");
    RepoPtr repo(raw);
    git_remote* remote = nullptr;
    git2_check(git_remote_create(&remote, repo.get(), "origin", clone_url().c_str()), "add origin");
    RemotePtr owned(remote);
    git_cli::fetch(temp, "origin", clone_url(), {kRefspec}, false, remote_auth());
  } catch (const std::exception& e) {
    stdfs::remove_all(temp, ec);
    throw Error::git(fmt::format("Failed to clone wiki repo: {}", e.what()));
  }
  stdfs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove_all(temp, ignored);
    // Another call may have placed its clone first; that one serves.
    if (!stdfs::exists(path, ignored))
      throw Error::git(fmt::format("Failed to clone wiki repo: {}", ec.message()));
  }
  return path;
}

std::vector<WikiSearchResult> GitWiki::search_clone(const stdfs::path& clone, std::string_view query) const {
  RepoPtr repo = open_bare(clone);
  TreePtr tree = wiki_tree(repo.get());
  WalkState state{repo.get(), this, lower(query), {}};
  git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &state);
  return std::move(state.hits);
}

WikiPage GitWiki::read_clone(const stdfs::path& clone, std::string_view page) const {
  const std::string url = page_url(page);
  RepoPtr repo = open_bare(clone);
  TreePtr tree = wiki_tree(repo.get());
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), (std::string(page) + ".md").c_str());
  if (!entry) entry = git_tree_entry_byname(tree.get(), std::string(page).c_str());
  if (!entry) throw Error::not_found(fmt::format("Wiki page '{}' not found.", page));
  git_blob* raw = nullptr;
  const int rc = git_blob_lookup(&raw, repo.get(), git_tree_entry_id(entry));
  if (rc < 0) throw Error::git(fmt::format("Failed to read blob: {}", git2_message(rc)));
  BlobPtr blob(raw);
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<size_t>(git_blob_rawsize(blob.get())));
  return WikiPage{title_from_slug(page), utf8::to_valid(bytes), url};
}

std::vector<WikiSearchResult> GitWiki::search(std::string_view query) const {
  return search_clone(ensure_cloned(), query);
}

WikiPage GitWiki::read_page(std::string_view page) const { return read_clone(ensure_cloned(), page); }

void background_fetch(const std::string& host, const std::string& owner, const std::string& repo,
                      const std::optional<GitRemoteAuth>& auth) {
  stdfs::path path;
  try {
    path = wiki_path(host, owner, repo);
  } catch (const std::exception&) {
    return;
  }
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return;
  auto log = log::get("vornelith::wiki");
  try {
    fetch_clone(path, auth);
    log->debug("Wiki background fetch succeeded for {}/{}", owner, repo);
  } catch (const std::exception& e) {
    log->debug("Wiki background fetch failed for {}/{}: {}", owner, repo, e.what());
  }
}

}  // namespace vornelith::wiki
