// The git shim's decision over any argument vector (the input cut at NUL bytes, as argv cannot
// hold them): a refusal always has a subcommand (one of the arguments) and a hint, a forwarded
// line none; the arguments after the subcommand decide as their lossy UTF-8 reading would; the
// decision is the same when asked twice. The input read as a `.git` file names the text after its prefix.
// The shell terminal's command line keeps every argument in its order, after the option that
// turns recursion into submodules off where it is given, with at most the one option added; the input read as `git ls-files -s -v -z` output gives paths that are non-empty and hold no NUL.

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "git_shim/decision.hpp"
#include "git_shim/gitlink_marks.hpp"
#include "git_shim/repository.hpp"

using namespace vornelith;

namespace {

std::string show_args(const std::vector<std::string_view>& args) {
  std::string out;
  for (auto a : args) out += "[" + utf8::to_valid(a) + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!input.empty()) args = fuzz::split(input, '\0');

  const git_shim::Decision d = git_shim::decide(args);
  FUZZ_CHECK(d == git_shim::decide(args), show_args(args));
  if (d.forward) {
    FUZZ_CHECK(d.hint.empty(), show_args(args));
  } else {
    auto at = git_shim::subcommand_index(args);
    FUZZ_CHECK(at && !d.hint.empty() && args[*at] == d.subcommand, show_args(args));
    const std::string message = git_shim::refusal_message(d.subcommand, d.hint);
    FUZZ_CHECK(message.ends_with(std::string(d.hint) + "\n"), message);
  }

  if (auto at = git_shim::subcommand_index(args); at && *at + 1 < args.size()) {
    std::vector<std::string> lossy;
    for (size_t i = *at + 1; i < args.size(); ++i) lossy.push_back(utf8::to_valid(args[i]));
    std::vector<std::string_view> lossy_args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*at) + 1);
    for (const auto& a : lossy) lossy_args.push_back(a);
    FUZZ_CHECK(git_shim::decide(lossy_args) == d, show_args(args));
  }

  // The same bytes as a `.git` file an agent wrote: what it names is the rest of its text after
  // "gitdir: ", never empty, without the line ends git cuts at the end and without a NUL.
  if (auto target = git_shim::gitfile_target(input)) {
    FUZZ_CHECK(input.starts_with("gitdir: ") && !target->empty(), *target);
    FUZZ_CHECK(target->find('\0') == std::string::npos, *target);
    FUZZ_CHECK(target->back() != '\n' && target->back() != '\r', *target);
    FUZZ_CHECK(input.substr(8, target->size()) == *target, *target);
    const std::string_view rest = input.substr(8 + target->size());
    FUZZ_CHECK(rest.find_first_not_of("\r\n") == std::string_view::npos, *target);
  }
  const auto ignored = git_shim::with_nested_repositories_ignored(args);
  const bool recursion_off = ignored.size() >= 2 && ignored.size() >= args.size() + 2 && ignored[0] == "-c" &&
                             ignored[1] == "submodule.recurse=false";
  const size_t first = recursion_off ? 2 : 0;
  FUZZ_CHECK(ignored.size() == args.size() + first || ignored.size() == args.size() + first + 1, show_args(args));
  for (size_t i = 0, j = first; i < args.size(); ++i, ++j) {
    if (j < ignored.size() && ignored[j] != args[i] && ignored[j] == "--ignore-submodules=dirty") ++j;
    FUZZ_CHECK(j < ignored.size() && ignored[j] == args[i], show_args(args));
  }
  for (const auto& path : git_shim::unmarked_gitlinks(input))
    FUZZ_CHECK(!path.empty() && path.find('\0') == std::string::npos, path);
  return 0;
}
