#include "workspace/restore_target.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/lines.hpp"
#include "session/probes.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
using environment::CommitPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::RevwalkPtr;

namespace {

Error internal(std::string_view what, int rc) {
  return Error::internal(fmt::format("{}: {}", what, environment::git2_message(rc)));
}

struct LineRef {
  std::string name;
  git_oid tip;
};

// Direct refs matching the glob with UTF-8 names; unreadable and symbolic ones are skipped.
std::vector<LineRef> direct_refs(git_repository* repo, const std::string& glob, std::string_view failure) {
  std::vector<LineRef> out;
  git_reference_iterator* it = nullptr;
  if (int rc = git_reference_iterator_glob_new(&it, repo, glob.c_str()); rc < 0) throw internal(failure, rc);
  environment::ReferenceIteratorPtr owner(it);
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) continue;
    ReferencePtr ref_owner(ref);
    const char* name = git_reference_name(ref);
    if (!name || !utf8::is_valid(name) || git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
    out.push_back({name, *git_reference_target(ref)});
  }
  return out;
}

// The tip equals the commit or descends from it (a failed test is "no").
bool contains(git_repository* repo, const git_oid& tip, const git_oid& commit) {
  if (git_oid_equal(&tip, &commit)) return true;
  return git_graph_descendant_of(repo, &tip, &commit) == 1;
}

}  // namespace

RestoreTarget resolve_restore_target_for_current_base(const stdfs::path& bare_repo, const std::string& short_sid,
                                                      const std::string& base_branch, const git_oid& checkpoint) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, bare_repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    throw internal("open bare repo for restore gate", rc);
  }
  RepoPtr repo(raw);
  auto base_tip = ruzorivuv::base_update::resolve_upstream_base_tip(repo.get(), base_branch);
  if (!base_tip) return checkpoint;
  std::optional<std::string> stale_line;
  for (const auto& line :
       direct_refs(repo.get(), ruzorivuv::worktree::line_glob(short_sid), "list session line refs")) {
    if (ruzorivuv::worktree::is_wip_update_line_ref(line.name)) continue;
    if (!contains(repo.get(), line.tip, checkpoint)) continue;
    if (contains(repo.get(), line.tip, *base_tip)) return checkpoint;
    if (!stale_line) stale_line = line.name;
  }
  if (stale_line) return *stale_line;
  if (auto copy = find_rebased_equivalent_on_lines(repo.get(), short_sid, checkpoint, false)) return *copy;
  return checkpoint;
}

std::optional<git_oid> find_rebased_equivalent_on_lines(git_repository* repo, const std::string& short_sid,
                                                        const git_oid& commit, bool include_wip_update_lines) {
  auto lines = direct_refs(repo, ruzorivuv::worktree::line_glob(short_sid), "list session line refs for rebase map");
  const std::string marker = fmt::format("Vornelith-Rebased-From-Oid: {}", environment::oid_to_hex(commit));
  for (const auto& line : lines) {
    if (!include_wip_update_lines && ruzorivuv::worktree::is_wip_update_line_ref(line.name)) continue;
    git_revwalk* walk_raw = nullptr;
    if (int rc = git_revwalk_new(&walk_raw, repo); rc < 0) throw internal("create rebase-map revwalk", rc);
    RevwalkPtr walk(walk_raw);
    if (int rc = git_revwalk_push(walk.get(), &line.tip); rc < 0) {
      throw internal("push line tip for rebase-map revwalk", rc);
    }
    int consecutive_errors = 0;
    for (;;) {
      git_oid id{};
      int rc = git_revwalk_next(&id, walk.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) {
        if (++consecutive_errors >= 64) break;
        continue;
      }
      consecutive_errors = 0;
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo, &id) < 0) continue;
      CommitPtr owner(c);
      const char* message = git_commit_message(c);
      if (!message || !utf8::is_valid(message)) continue;
      if (std::string_view(message).find(marker) != std::string_view::npos) return id;
    }
  }
  return std::nullopt;
}

std::vector<std::string> wip_update_line_refs_pointing_at(git_repository* repo, const std::string& short_sid,
                                                          const git_oid& commit) {
  std::vector<std::string> out;
  for (const auto& line :
       direct_refs(repo, ruzorivuv::worktree::line_glob(short_sid), "list session line refs for wip cleanup")) {
    if (ruzorivuv::worktree::is_wip_update_line_ref(line.name) && git_oid_equal(&line.tip, &commit)) {
      out.push_back(line.name);
    }
  }
  return out;
}

std::vector<std::string> wip_update_archive_refs_for_lines(git_repository* repo,
                                                           const std::vector<std::string>& line_refs) {
  constexpr std::string_view kPrefix = "refs/vornelith/sessions/";
  std::vector<std::string> out;
  for (const auto& ref : line_refs) {
    std::string_view name = ref;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view rest = name.substr(kPrefix.size());
    size_t lines_at = rest.find("/lines/");
    if (lines_at == std::string_view::npos || lines_at == 0) continue;
    std::string_view session = rest.substr(0, lines_at);
    std::string_view line_id = rest.substr(lines_at + 7);
    if (line_id.find('/') != std::string_view::npos || line_id.size() < 9 ||
        line_id.substr(0, 9) != "wipupdate") {
      continue;
    }
    std::string glob = fmt::format("refs/vornelith/sessions/{}/base-update-archive/{}/*", session, line_id);
    git_reference_iterator* it = nullptr;
    if (int rc = git_reference_iterator_glob_new(&it, repo, glob.c_str()); rc < 0) {
      throw internal("list temporary WIP update archive refs", rc);
    }
    environment::ReferenceIteratorPtr owner(it);
    const char* found = nullptr;
    int rc;
    while ((rc = git_reference_next_name(&found, it)) == 0) {
      if (utf8::is_valid(found)) out.emplace_back(found);
    }
  }
  return out;
}

}  // namespace vornelith::workspace
