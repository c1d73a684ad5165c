// The prompt the resolver agent reads on its standard input, and the short path lists of the
// base update's messages.

#include <fmt/format.h>

#include <algorithm>

#include "common/codec.hpp"
#include "environment/git2.hpp"
#include "workspace/base_update_blocked.hpp"

namespace vornelith::workspace::base_update {

namespace {

template <class E>
std::string word(E value) {
  return std::string(codec::enum_name(value));
}

std::string_view structural_word(workspace::StructuralCaseDto c) {
  using S = workspace::StructuralCaseDto;
  switch (c) {
    case S::Converged: return "Converged";
    case S::BothDeleted: return "BothDeleted";
    case S::TheirsOnly: return "TheirsOnly";
    case S::OursOnly: return "OursOnly";
    case S::OursDeletedTheirsUnchanged: return "OursDeletedTheirsUnchanged";
    case S::TheirsDeletedOursUnchanged: return "TheirsDeletedOursUnchanged";
    case S::OursDeletedTheirsModified: return "OursDeletedTheirsModified";
    case S::TheirsDeletedOursModified: return "TheirsDeletedOursModified";
    case S::OursAdded: return "OursAdded";
    case S::TheirsAdded: return "TheirsAdded";
  }
  return "";
}

// Other authors' text goes inside the fence: the fence is longer than any backtick run in it, so
// no line of that text can close the block early.
std::string fence_for(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// The largest character boundary at or below `limit`.
size_t cut_at_boundary(std::string_view text, size_t limit) {
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

void append_prompt_section(std::string& prompt, std::string_view label, const std::optional<std::string>& text) {
  std::string_view body;
  size_t kept = 0;
  bool truncated = false;
  if (text) {
    body = *text;
    if (body.size() > kPromptSectionLimit) {
      kept = cut_at_boundary(body, kPromptSectionLimit);
      body = body.substr(0, kept);
      truncated = true;
    }
  }
  const std::string fence = fence_for(body);
  prompt += label;
  prompt += ":\n";
  prompt += fence;
  prompt += label;
  prompt += '\n';
  if (!text) {
    prompt += "[missing or binary]\n";
  } else {
    prompt += body;
    if (truncated) {
      prompt += fmt::format("\n[truncated after {} bytes; inspect the file directly for the full content]\n", kept);
    }
  }
  if (prompt.empty() || prompt.back() != '\n') prompt += '\n';
  prompt += fence;
  prompt += '\n';
}

std::string format_path_list(const std::vector<std::string>& paths, size_t limit) {
  if (paths.empty()) return "none";
  std::string out;
  const size_t shown = std::min(limit, paths.size());
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += paths[i];
  }
  if (paths.size() > limit) out += fmt::format(", and {} more", paths.size() - limit);
  return out;
}

std::string render_blocked_conflict_prompt(const stdfs::path& scratch_dir, const BlockedContext& blocked) {
  std::string p;
  p += "Vornelith Update from base is blocked on merge conflicts.\n\n";
  p += "Instructions:\n";
  p += "- Work only in this temporary resolver workspace: ";
  p += scratch_dir.string();
  p += "\n";
  p += "- The conflicted files are seeded there at the same relative paths listed below.\n";
  p += "- Edit only those seeded resolver files. Do not edit the live session worktree.\n";
  p += "- Resolve conflict markers and leave each resolver file in the desired final state.\n";
  p += "- Do not create a checkpoint, publish, run create_checkpoint, or run any equivalent checkpoint-capture "
       "command.\n";
  p += "- When you are done, stop. Vornelith will harvest these resolver files and commit the replay.\n\n";
  p += "Blocked checkpoint: ";
  p += environment::oid_to_hex(blocked.checkpoint);
  p += "\n";
  p += "Conflicted paths:\n";
  for (const auto& path : blocked.outcome.conflict_paths) p += "- " + path + "\n";
  p += "\n";
  size_t n = 0;
  for (const auto& file : blocked.file_dtos) {
    p += fmt::format("File {}: {}\n", ++n, file.path);
    p += "description: " + file.description + "\n";
    p += "engine: " + word(file.engine) + "\n";
    p += std::string("binary: ") + (file.binary ? "true" : "false") + "\n";
    if (file.language) p += "language: " + *file.language + "\n";
    if (file.structural_case) p += fmt::format("structuralCase: {}\n", structural_word(*file.structural_case));
    if (file.binary) {
      p += "This path has binary content on at least one side. Use git/file inspection tools as needed; no text "
           "slices are available.\n\n";
      continue;
    }
    if (!file.hunks.empty()) {
      size_t k = 0;
      for (const auto& hunk : file.hunks) {
        p += fmt::format("Hunk {}\n", ++k);
        p += "class: " + word(hunk.conflict_class) + "\n";
        p += "resolution: " + word(hunk.resolution) + "\n";
        p += fmt::format("mergedLines: {}-{}\n", hunk.merged_line_start, hunk.merged_line_end);
        if (hunk.node_kind) p += "astNode: " + *hunk.node_kind + "\n";
        if (!hunk.description.empty()) p += "description: " + hunk.description + "\n";
        append_prompt_section(p, "base", hunk.base_text);
        append_prompt_section(p, "ours", hunk.ours_text);
        append_prompt_section(p, "theirs", hunk.theirs_text);
        append_prompt_section(p, "proposed", hunk.proposed_text);
      }
      p += "\n";
    } else {
      p += "hunks: []\n";
      append_prompt_section(p, "base", file.base_text);
      append_prompt_section(p, "ours", file.ours_text);
      append_prompt_section(p, "theirs", file.theirs_text);
      append_prompt_section(p, "merged", file.merged_text);
      p += "\n";
    }
  }
  return p;
}

}  // namespace vornelith::workspace::base_update
