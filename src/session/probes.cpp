#include "session/probes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <git2.h>

#include "common/error.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/helpers.hpp"

namespace vornelith::session {

namespace {

using environment::CommitPtr;
using environment::ReferencePtr;
using environment::RepoPtr;

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

RepoPtr open_repo(const std::filesystem::path& path) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return nullptr;
  return RepoPtr(raw);
}

std::optional<git_oid> parse_oid(const std::string& text) {
  git_oid oid;
  if (text.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, text.c_str()) != 0) return std::nullopt;
  return oid;
}

std::string oid_text(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

std::string last_git_error() {
  const auto* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

bool has_kind_line(std::string_view message) {
  size_t start = 0;
  while (start <= message.size()) {
    auto end = message.find('\n', start);
    auto line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("Vornelith-Kind:")) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string line_prefix(const std::string& short_sid) { return "refs/vornelith/sessions/" + short_sid + "/lines/"; }

}  // namespace

std::string resolve_session_seed_branch(const db::Database& db, const std::string& session_id,
                                        const std::filesystem::path& project_path,
                                        const std::optional<std::string>& base_branch) {
  if (base_branch && !trim(*base_branch).empty()) return *base_branch;
  try {
    if (auto row = db.query_one("SELECT base_branch FROM sessions_v2 WHERE id = ?1", session_id)) {
      auto stored = row->get<std::optional<std::string>>("base_branch");
      if (stored && !trim(*stored).empty()) return *stored;
    }
  } catch (const std::exception&) {
  }
  return project_config::resolve_dev_prod_branches(project_path).development;
}

std::optional<std::string> ruzorivuv_current_checkpoint_id(const std::string& session_or_short_id) {
  return ruzorivuv_current_checkpoint_id_at_home(ruzorivuv::repo_path::vornelith_home(), session_or_short_id);
}

std::optional<std::string> ruzorivuv_current_checkpoint_id_at_home(const std::filesystem::path& home,
                                                                   const std::string& session_or_short_id) {
  const auto short_sid = helpers::short_sid_of(session_or_short_id);
  auto repo = open_repo(home / "w" / short_sid);
  if (!repo) return std::nullopt;
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo.get(), "HEAD") != 0) return std::nullopt;
  ReferencePtr head(head_raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const std::string target = git_reference_symbolic_target(head.get());
  if (!target.starts_with(line_prefix(short_sid))) return std::nullopt;
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo.get(), (target + "^{commit}").c_str()) != 0) return std::nullopt;
  environment::ObjectPtr commit(obj);
  const char* message = git_commit_message(reinterpret_cast<git_commit*>(commit.get()));
  if (!message || !has_kind_line(message)) return std::nullopt;
  return oid_text(*git_object_id(commit.get()));
}

std::string current_source_line_refname(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                                        const std::string& short_sid,
                                        const std::optional<std::string>& current_checkpoint_id) {
  const auto prefix = line_prefix(short_sid);
  if (auto wt = open_repo(home / "w" / short_sid)) {
    git_reference* head_raw = nullptr;
    if (git_reference_lookup(&head_raw, wt.get(), "HEAD") == 0) {
      ReferencePtr head(head_raw);
      if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        std::string target = git_reference_symbolic_target(head.get());
        if (target.starts_with(prefix)) return target;
      }
    }
  }
  if (!current_checkpoint_id) {
    throw Error::invalid_operation(fmt::format("Session {} has no current checkpoint to fork from", short_sid));
  }
  const auto checkpoint = parse_oid(*current_checkpoint_id);
  if (!checkpoint) {
    throw Error::internal(fmt::format("ruzorivuv fork: current checkpoint oid: invalid object id '{}'",
                                      *current_checkpoint_id));
  }
  auto repo = open_repo(bare_repo);
  if (!repo) throw Error::internal(fmt::format("ruzorivuv fork: open bare repo: {}", last_git_error()));
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_glob_new(&it_raw, repo.get(), (prefix + "*").c_str()) != 0) {
    throw Error::internal(fmt::format("ruzorivuv fork: list line refs: {}", last_git_error()));
  }
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator*)> it(it_raw, git_reference_iterator_free);
  struct Candidate {
    std::string name;
    bool exact;
    int64_t time;
  };
  std::optional<Candidate> best;
  git_reference* ref_raw = nullptr;
  while (git_reference_next(&ref_raw, it.get()) == 0) {
    ReferencePtr ref(ref_raw);
    const char* name = git_reference_name(ref.get());
    if (!name) continue;
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, ref.get(), GIT_OBJECT_COMMIT) != 0) continue;
    environment::ObjectPtr commit(obj);
    const git_oid* tip = git_object_id(commit.get());
    const bool exact = git_oid_equal(tip, &*checkpoint);
    if (!exact && git_graph_descendant_of(repo.get(), tip, &*checkpoint) != 1) continue;
    const int64_t time = git_commit_author(reinterpret_cast<git_commit*>(commit.get()))->when.time;
    bool take = false;
    if (!best) take = true;
    else if (best->exact && !exact) take = false;
    else if (exact && !best->exact) take = true;
    else take = time > best->time;
    if (take) best = Candidate{name, exact, time};
  }
  if (!best) {
    throw Error::invalid_operation(
        fmt::format("Session {} has no line containing current checkpoint {}", short_sid, *current_checkpoint_id));
  }
  return best->name;
}

bool is_line_tip_on_or_after_base(const std::filesystem::path& bare_repo, const std::string& short_sid,
                                  const std::string& base_oid) {
  const auto base = parse_oid(base_oid);
  if (!base) return false;
  std::string line;
  try {
    line = ruzorivuv::base_update::current_line_refname(bare_repo, short_sid);
  } catch (const std::exception&) {
    return false;
  }
  auto repo = open_repo(bare_repo);
  if (!repo) return false;
  git_oid tip;
  if (git_reference_name_to_id(&tip, repo.get(), line.c_str()) != 0) return false;
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo.get(), &*base) != 0) return false;
  CommitPtr base_commit(c);
  if (git_oid_equal(&tip, &*base)) return true;
  return git_graph_descendant_of(repo.get(), &tip, &*base) == 1;
}

bool is_anchor_in_base_ancestry(const std::filesystem::path& repo_path, const std::string& anchor_oid,
                                const std::string& base_oid) {
  const auto anchor = parse_oid(anchor_oid);
  const auto base = parse_oid(base_oid);
  if (!anchor || !base) return false;
  auto repo = open_repo(repo_path);
  if (!repo) return false;
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo.get(), &*anchor) != 0) return false;
  CommitPtr anchor_commit(c);
  return git_graph_descendant_of(repo.get(), &*base, &*anchor) == 1;
}

std::optional<std::string> remote_branch_with_tip(const std::filesystem::path& repo_path, const std::string& oid_text,
                                                  const std::string& skip, const std::vector<std::string>& skip_also) {
  const auto oid = parse_oid(oid_text);
  if (!oid) return std::nullopt;
  auto repo = open_repo(repo_path);
  if (!repo) return std::nullopt;
  git_reference_iterator* it_raw = nullptr;
  if (git_reference_iterator_glob_new(&it_raw, repo.get(), "refs/remotes/origin/*") != 0) return std::nullopt;
  std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator*)> it(it_raw, git_reference_iterator_free);
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  git_reference* ref_raw = nullptr;
  while (git_reference_next(&ref_raw, it.get()) == 0) {
    ReferencePtr ref(ref_raw);
    const std::string name = git_reference_name(ref.get());
    if (name == "refs/remotes/origin/HEAD") continue;
    const git_oid* target = git_reference_target(ref.get());
    if (!target || !git_oid_equal(target, &*oid)) continue;
    auto branch = name.substr(kPrefix.size());
    if (branch == skip || std::find(skip_also.begin(), skip_also.end(), branch) != skip_also.end()) continue;
    return branch;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_upstream_base_tip_oid(const environment::GitService& git,
                                                         const std::string& branch) {
  for (const auto& ref : {"refs/vornelith/base/" + branch, "refs/remotes/origin/" + branch, "refs/heads/" + branch}) {
    try {
      if (auto oid = git.resolve_ref_oid(ref)) return oid;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}


}  // namespace vornelith::session
