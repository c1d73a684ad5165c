// The line merge over libgit2's file merge: diff3 conflict style (the base section shown),
// markers of seven characters labelled ours, original and theirs.

#include <git2.h>

#include <mutex>

#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {

namespace {

git_merge_file_input input_of(std::string_view text) {
  git_merge_file_input in{};
  git_merge_file_input_init(&in, GIT_MERGE_FILE_INPUT_VERSION);
  in.ptr = text.empty() ? "" : text.data();
  in.size = text.size();
  return in;
}

void append_section(std::string& out, std::string_view text) {
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
}

}  // namespace

LineMerge merge_lines(std::string_view base, std::string_view ours, std::string_view theirs) {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });

  git_merge_file_input in_base = input_of(base);
  git_merge_file_input in_ours = input_of(ours);
  git_merge_file_input in_theirs = input_of(theirs);
  git_merge_file_options opts{};
  git_merge_file_options_init(&opts, GIT_MERGE_FILE_OPTIONS_VERSION);
  opts.ancestor_label = "original";
  opts.our_label = "ours";
  opts.their_label = "theirs";
  opts.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  opts.marker_size = 7;

  git_merge_file_result result{};
  if (git_merge_file(&result, &in_base, &in_ours, &in_theirs, &opts) == 0) {
    LineMerge out{std::string(result.ptr ? result.ptr : "", result.len), result.automergeable != 0};
    git_merge_file_result_free(&result);
    return out;
  }
  git_merge_file_result_free(&result);

  // libgit2 refuses inputs it cannot hold (over its size limit): the whole file becomes one
  // conflict block rather than a merge that claims to be clean.
  LineMerge out;
  out.clean = false;
  out.text = "<<<<<<< ours\n";
  append_section(out.text, ours);
  out.text += "||||||| original\n";
  append_section(out.text, base);
  out.text += "=======\n";
  append_section(out.text, theirs);
  out.text += ">>>>>>> theirs\n";
  return out;
}

}  // namespace vornelith::semantic_merge
