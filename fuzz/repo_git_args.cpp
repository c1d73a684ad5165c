// The repo_git argument check: one argument per line, the first the subcommand. Whatever list it
// accepts, a small model of how git reads arguments (clusters of short options, abbreviations of
// long ones, values glued or in the next element, diff's pair of files) finds no element read as
// the pager option, an output file, --no-index, or a file read outside the checkout.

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

// Any unique abbreviation counts, and the model takes every prefix for one.
bool could_name(std::string_view element, std::string_view option) {
  std::string_view name = element.substr(0, element.find('='));
  return name.size() > 2 && option.starts_with(name);
}

// Short options that take a value in git's own tables: they end a cluster.
std::string_view values_of(std::string_view sub) {
  if (sub == "grep") return "efABCm";
  if (sub == "ls-files") return "xX";
  if (sub == "blame" || sub == "annotate") return "LCMS";
  if (sub == "log" || sub == "show" || sub == "diff" || sub == "shortlog" || sub == "rev-list" || sub == "reflog")
    return "UMCBXlSGILn";
  return "";
}
// Values that are files git opens.
bool file_value(std::string_view sub, char c) { return (sub == "grep" && c == 'f') || (sub == "ls-files" && c == 'X'); }

// git gets each element as a C string: it ends at the first NUL.
std::string model(std::vector<std::string> args) {
  for (auto& e : args) e = e.substr(0, e.find('\0'));
  const std::string& sub = args.front();
  const bool diff = sub == "diff";
  bool file_next = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& e = args[i];
    if (file_next) {
      file_next = false;
      if (outside(e)) return "a file outside read through an option: " + e;
      continue;
    }
    if (e == "--") {
      for (size_t j = i + 1; j < args.size(); ++j)
        if (outside(args[j])) return "a path outside after --: " + args[j];
      break;
    }
    if (e.starts_with("--")) {
      if (could_name(e, "--output")) return "--output";
      if (could_name(e, "--no-index")) return "--no-index";
      if (could_name(e, "--open-files-in-pager")) return "--open-files-in-pager";
      const bool file = (sub == "grep" && could_name(e, "--file")) || (sub == "ls-files" && could_name(e, "--exclude-from"));
      if (file) {
        auto eq = e.find('=');
        if (eq == std::string::npos) file_next = true;
        else if (outside(e.substr(eq + 1))) return "a file outside read through an option: " + e;
      }
      continue;
    }
    if (e.size() > 1 && e[0] == '-') {
      for (size_t k = 1; k < e.size(); ++k) {
        const char c = e[k];
        if (c == 'O') return "-O";
        if (values_of(sub).find(c) == std::string_view::npos) continue;
        std::string rest = e.substr(k + 1);
        if (file_value(sub, c)) {
          if (rest.empty()) file_next = true;
          else if (outside(rest)) return "a file outside read through -" + std::string(1, c) + ": " + rest;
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
  return 0;
}
