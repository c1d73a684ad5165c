// The repo_git argument check: one argument per line, the first the subcommand. Whatever list it
// accepts, a small model of how git reads arguments (a table of its own of the subcommands'
// options, each a flag, a value, a file it opens or one never to pass; clusters of short options,
// abbreviations of long ones, values glued, after "=" or in the next element, diff's pair of
// files) finds no element read as the pager option, an output file, --no-index, or a file read
// outside the checkout; and the elements a sandboxed session's run checks as object names take in
// every revision.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "mcp/repo_git_args.hpp"

using namespace vornelith;

namespace {

const std::filesystem::path kCheckout = "/nonexistent-checkout/project";

bool outside(const std::string& path) {
  const auto root = kCheckout.lexically_normal();
  const auto p = (root / path).lexically_normal();
  auto rel = p.lexically_relative(root);
  return rel.empty() || *rel.begin() == "..";
}

// How git reads one option of one subcommand, written from git's own documentation of the
// subcommands the tool admits: a flag, an option whose value is required (glued to a short
// letter, after "=", or the next element), one whose value is optional (only glued or after "="),
// one whose value is a file git opens, and one that must never reach git (the pager, an output
// file, comparing files outside the repository, a file of revisions or contents read in place).
enum class Kind { flag, value, optional_value, path, never };

struct Option {
  std::string_view name;  // long name without "--", or empty
  char letter;            // short letter, or 0
  Kind kind;
};

constexpr Option kDiffOptions[] = {
    {"unified", 'U', Kind::optional_value},  {"find-renames", 'M', Kind::optional_value},
    {"find-copies", 'C', Kind::optional_value}, {"break-rewrites", 'B', Kind::optional_value},
    {"dirstat", 'X', Kind::optional_value},  {"", 'l', Kind::value},
    {"", 'S', Kind::value},                   {"", 'G', Kind::value},
    {"ignore-matching-lines", 'I', Kind::value}, {"", 'L', Kind::value},
    {"max-count", 'n', Kind::value},          {"orderfile", 'O', Kind::path},
    {"output", 0, Kind::never},               {"no-index", 0, Kind::never},
    {"src-prefix", 0, Kind::value},           {"dst-prefix", 0, Kind::value},
    {"skip-to", 0, Kind::value},              {"rotate-to", 0, Kind::value},
    {"author", 0, Kind::value},               {"grep", 0, Kind::value},
    {"format", 0, Kind::value},               {"stat", 0, Kind::optional_value},
    {"skip", 0, Kind::value},                 {"since", 0, Kind::value},
    {"after", 0, Kind::value},                {"until", 0, Kind::value},
    {"before", 0, Kind::value},               {"committer", 0, Kind::value},
    {"max-age", 0, Kind::value},              {"min-age", 0, Kind::value},
    {"line-prefix", 0, Kind::value},          {"word-diff-regex", 0, Kind::value},
    {"diff-filter", 0, Kind::value},          {"find-object", 0, Kind::value},
    {"inter-hunk-context", 0, Kind::value},   {"stat-width", 0, Kind::value},
    {"stat-name-width", 0, Kind::value},      {"stat-graph-width", 0, Kind::value},
    {"stat-count", 0, Kind::value},           {"anchored", 0, Kind::value},
    {"diff-algorithm", 0, Kind::value},       {"ws-error-highlight", 0, Kind::value},
    {"exclude", 0, Kind::value},              {"output-indicator-new", 0, Kind::value},
    {"output-indicator-old", 0, Kind::value}, {"output-indicator-context", 0, Kind::value},
    {"min-parents", 0, Kind::value},          {"max-parents", 0, Kind::value},
    {"encoding", 0, Kind::value},             {"date", 0, Kind::value},
    {"patch", 'p', Kind::flag},               {"name-only", 0, Kind::flag},
};
constexpr Option kGrepOptions[] = {
    {"", 'e', Kind::value},           {"file", 'f', Kind::path},       {"after-context", 'A', Kind::value},
    {"before-context", 'B', Kind::value}, {"context", 'C', Kind::value}, {"max-count", 'm', Kind::value},
    {"open-files-in-pager", 'O', Kind::never}, {"threads", 0, Kind::value}, {"max-depth", 0, Kind::value},
    {"ignore-case", 'i', Kind::flag}, {"line-number", 'n', Kind::flag}, {"files-with-matches", 'l', Kind::flag},
    {"files-without-match", 'L', Kind::flag}, {"no-index", 0, Kind::never},
};
constexpr Option kLsFilesOptions[] = {
    {"exclude", 'x', Kind::value},          {"exclude-from", 'X', Kind::path},
    {"exclude-per-directory", 0, Kind::path}, {"exclude-standard", 0, Kind::flag},
    {"with-tree", 0, Kind::value},          {"format", 0, Kind::value},
    {"ignored", 'i', Kind::flag},           {"others", 'o', Kind::flag},
    {"cached", 'c', Kind::flag},            {"stage", 's', Kind::flag},
};
constexpr Option kBlameOptions[] = {
    {"", 'L', Kind::value},          {"", 'S', Kind::never},            {"", 'C', Kind::optional_value},
    {"", 'M', Kind::optional_value}, {"contents", 0, Kind::never},      {"ignore-revs-file", 0, Kind::never},
    {"ignore-rev", 0, Kind::value},  {"porcelain", 'p', Kind::flag},
};
constexpr Option kRevParseOptions[] = {
    {"prefix", 0, Kind::path}, {"resolve-git-dir", 0, Kind::never}, {"short", 0, Kind::optional_value},
};

struct Table {
  const Option* begin;
  const Option* end;
};
template <size_t N>
constexpr Table table(const Option (&options)[N]) {
  return {options, options + N};
}

Table options_of(std::string_view sub) {
  if (sub == "log" || sub == "show" || sub == "diff" || sub == "shortlog" || sub == "rev-list" || sub == "reflog")
    return table(kDiffOptions);
  if (sub == "grep") return table(kGrepOptions);
  if (sub == "ls-files") return table(kLsFilesOptions);
  if (sub == "blame" || sub == "annotate") return table(kBlameOptions);
  if (sub == "rev-parse") return table(kRevParseOptions);
  return {nullptr, nullptr};
}

// Every subcommand refuses these by any abbreviation: git would write a file, compare files
// outside or run the pager program.
constexpr std::string_view kNeverAnywhere[] = {"output", "no-index", "open-files-in-pager"};

// git gets each element as a C string: it ends at the first NUL.
std::string model(std::vector<std::string> args) {
  for (auto& e : args) e = e.substr(0, e.find('\0'));
  const std::string& sub = args.front();
  const Table options = options_of(sub);
  const bool diff = sub == "diff";
  bool file_next = false, value_next = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& e = args[i];
    if (file_next || value_next) {
      const bool file = file_next;
      file_next = value_next = false;
      if (file && outside(e)) return "a file outside read through an option: " + e;
      if (!file && diff && outside(e)) return "a path outside that diff may read: " + e;
      continue;
    }
    if (e == "--") {
      for (size_t j = i + 1; j < args.size(); ++j)
        if (outside(args[j])) return "a path outside after --: " + args[j];
      break;
    }
    if (e.starts_with("--") && e.size() > 2) {
      const size_t eq = e.find('=');
      const std::string_view name = std::string_view(e).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      for (auto never : kNeverAnywhere)
        if (!name.empty() && never.starts_with(name)) return "--" + std::string(never);
      // The exact name wins; else any option it abbreviates may be the one git takes.
      const Option* exact = nullptr;
      for (const Option* o = options.begin; o != options.end; ++o)
        if (!o->name.empty() && o->name == name) exact = o;
      for (const Option* o = options.begin; o != options.end; ++o) {
        if (o->name.empty() || !o->name.starts_with(name) || (exact && o != exact)) continue;
        if (o->kind == Kind::never) return "--" + std::string(o->name);
        if (o->kind == Kind::path) {
          if (eq == std::string::npos) file_next = true;
          else if (outside(e.substr(eq + 1))) return "a file outside read through --" + std::string(o->name) + ": " + e;
        }
        // git's revision options take no abbreviation, and an ambiguous one is refused: only the
        // exact name is sure to take the next element.
        if (o->kind == Kind::value && o == exact && eq == std::string::npos && !file_next) value_next = true;
      }
      continue;
    }
    if (e.size() > 1 && e[0] == '-') {
      for (size_t k = 1; k < e.size(); ++k) {
        const char c = e[k];
        const Option* found = nullptr;
        for (const Option* o = options.begin; o != options.end; ++o)
          if (o->letter == c) found = o;
        if (!found || found->kind == Kind::flag) continue;
        if (found->kind == Kind::never) return "-" + std::string(1, c);
        const std::string rest = e.substr(k + 1);
        if (found->kind == Kind::path) {
          if (rest.empty()) file_next = true;
          else if (outside(rest)) return "a file outside read through -" + std::string(1, c) + ": " + rest;
        } else if (found->kind == Kind::value && rest.empty()) {
          value_next = true;
        }
        break;
      }
      continue;
    }
    // diff compares two files when two elements that are no options end the list and one lies outside.
    if (diff && outside(e)) return "a path outside that diff may read: " + e;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (mcp::repo_git_tool::validate_repo_git_args(args)) return 0;
  if (mcp::repo_git_tool::validate_repo_git_paths(args, kCheckout)) return 0;
  const std::string reading = model(args);
  FUZZ_CHECK(reading.empty(), reading + "\n" + std::string(text));
  FUZZ_CHECK(mcp::repo_git_tool::repo_git_argv(args, kCheckout).size() > args.size(), std::string(text));
  // The object names a sandboxed session's run is checked for: each is an element or an option's
  // value, and an element no option stands before (a revision, for every subcommand but grep,
  // whose first is its pattern) is among them.
  (void)mcp::repo_git_tool::validate_view_args(args);
  const std::vector<std::string> names = mcp::repo_git_tool::object_name_texts(args);
  for (const auto& name : names) {
    bool found = false;
    for (size_t i = 1; i < args.size() && !found; ++i)
      found = args[i] == name || (args[i].ends_with(name) && args[i].find('=') == args[i].size() - name.size() - 1);
    FUZZ_CHECK(found, "an object name that is no element: " + name + "\n" + std::string(text));
  }
  if (args.front() != "grep") {
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      if (args[i].starts_with("-") || args[i - 1].starts_with("-")) continue;
      bool listed = false;
      for (const auto& name : names) listed |= name == args[i];
      FUZZ_CHECK(listed, "a revision left unchecked: " + args[i] + "\n" + std::string(text));
    }
  }
  return 0;
}
