#include "ruzorivuv/lines.hpp"

#include <tuple>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::worktree {

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::worktree"); }

// A line considered by the look-ups: not temporary, with a UTF-8 name, peeling to a commit.
struct Candidate {
  std::string name;
  git_oid tip;
  int64_t seconds;
};

// Lists the session's lines, leaving out what the look-ups never consider; rc < 0 when the
// listing cannot start.
int list_candidates(git_repository* bare, std::string_view sid, std::vector<Candidate>& out) {
  return store_git::visit_refs(bare, line_glob(sid), [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!utf8::is_valid(name) || is_wip_update_line_ref(name)) return true;
    store_git::CommitPtr c = environment::try_peel_to_commit(ref);
    if (!c) return true;
    out.push_back({std::string(name), *git_commit_id(c.get()), store_git::commit_seconds(c.get())});
    return true;
  });
}

}  // namespace

std::string line_prefix(std::string_view sid) { return "refs/vornelith/sessions/" + std::string(sid) + "/lines/"; }
std::string line_glob(std::string_view sid) { return line_prefix(sid) + "*"; }
std::string line_ref_name(std::string_view sid, std::string_view line_id) {
  return line_prefix(sid) + std::string(line_id);
}
std::string published_ref_name(std::string_view sid) {
  return "refs/vornelith/sessions/" + std::string(sid) + "/published";
}
std::string wip_prefix(std::string_view sid) { return "refs/vornelith/wip/" + std::string(sid) + "/"; }
std::string wip_glob(std::string_view sid) { return wip_prefix(sid) + "*"; }
std::string wip_ref_name(std::string_view sid, std::string_view wip_id) { return wip_prefix(sid) + std::string(wip_id); }
std::string review_ref_name(std::string_view sid) { return "refs/vornelith/reviews/" + std::string(sid) + "/at"; }
std::string temp_branch_name(std::string_view sid) { return "vornelith-substrate-worktree/" + std::string(sid); }

std::filesystem::path session_worktree_path(const std::filesystem::path& home, std::string_view sid) {
  return home / "w" / std::string(sid);
}

std::filesystem::path worktree_admin_path(const std::filesystem::path& bare_repo, std::string_view name) {
  return bare_repo / "worktrees" / std::string(name);
}

bool is_wip_update_line_ref(std::string_view ref_name) {
  constexpr std::string_view kLines = "/lines/";
  size_t at = ref_name.rfind(kLines);
  if (at == std::string_view::npos) return false;
  std::string_view rest = ref_name.substr(at + kLines.size());
  return rest.size() >= kWipUpdatePrefix.size() && rest.substr(0, kWipUpdatePrefix.size()) == kWipUpdatePrefix;
}

std::optional<std::string> line_ref_pointing_at(git_repository* bare, std::string_view sid, const git_oid& commit) {
  require_short_sid(sid);
  std::vector<Candidate> lines;
  if (int rc = list_candidates(bare, sid, lines); rc < 0) {
    throw Error::git_last(sid, "references_glob (lines for published)", rc);
  }
  const Candidate* best = nullptr;
  for (const auto& c : lines) {
    if (!git_oid_equal(&c.tip, &commit)) continue;
    if (!best || std::tie(c.seconds, c.name) > std::tie(best->seconds, best->name)) best = &c;
  }
  if (!best) return std::nullopt;
  return best->name;
}

std::string resolve_line_refname(git_repository* bare, std::string_view sid,
                                 const std::optional<std::string>& line_id) {
  require_short_sid(sid);
  if (line_id) {
    std::string name = line_ref_name(sid, *line_id);
    git_reference* raw = nullptr;
    int rc = git_reference_lookup(&raw, bare, name.c_str());
    git_reference_free(raw);
    if (rc == 0) return name;
    if (rc == GIT_ENOTFOUND) throw Error::line_ref_missing(sid, *line_id);
    throw Error::git_last(sid, "find_reference (line)", rc);
  }

  git_reference* raw_published = nullptr;
  if (git_reference_lookup(&raw_published, bare, published_ref_name(sid).c_str()) == 0) {
    store_git::ReferencePtr published(raw_published);
    git_object* raw_commit = nullptr;
    if (int rc = git_reference_peel(&raw_commit, published.get(), GIT_OBJECT_COMMIT); rc < 0) {
      throw Error::git_last(sid, "peel published ref to commit", rc);
    }
    environment::ObjectPtr commit(raw_commit);
    git_oid tip = *git_object_id(commit.get());
    if (auto found = line_ref_pointing_at(bare, sid, tip)) return *found;
    std::string name = line_ref_name(sid, new_short_sid());
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, bare, name.c_str(), &tip, 0,
                                  "ruzorivuv materialize: recover line ref for published checkpoint");
    git_reference_free(out);
    if (rc < 0) throw Error::git_last(sid, "create recovered line ref for published checkpoint", rc);
    return name;
  }

  std::vector<Candidate> lines;
  if (int rc = list_candidates(bare, sid, lines); rc < 0) throw Error::git_last(sid, "references_glob (lines)", rc);
  const Candidate* best = nullptr;
  std::string best_hex;
  for (const auto& c : lines) {
    std::string hex = environment::oid_to_hex(c.tip);
    if (!best || std::tie(c.seconds, hex, c.name) > std::tie(best->seconds, best_hex, best->name)) {
      best = &c;
      best_hex = std::move(hex);
    }
  }
  if (best) {
    logger()->warn("ruzorivuv session {} has no published ref; falling back to newest line {}", sid, best->name);
    return best->name;
  }
  git_reference* meta = nullptr;
  if (git_reference_lookup(&meta, bare, ("refs/vornelith/sessions/" + std::string(sid) + "/meta").c_str()) == 0) {
    git_reference_free(meta);
    throw Error::no_line_or_published(sid);
  }
  throw Error::no_ruzorivuv_refs(sid);
}

}  // namespace vornelith::ruzorivuv::worktree
