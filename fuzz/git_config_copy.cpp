// The copy of a git configuration a sandboxed agent reads, written from git's listing of the
// user's file (what the user's programs wrote there): any bytes never crash it, the copy is a
// configuration git reads, its include entries are exactly those the copier named, and no
// credential section survives.

#include <string>
#include <vector>

#include "environment/git_config_includes.hpp"
#include "fuzz_support.hpp"
#include "sandbox/profile_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> named_includes;
  int seen = 0;
  auto include = [&](std::string_view value) -> std::optional<std::string> {
    // Every other include is left out, the others are named anew.
    if (seen++ % 2 || value.empty()) return std::nullopt;
    named_includes.push_back("/copies/include-" + std::to_string(seen));
    return named_includes.back();
  };
  const std::string text = vornelith::sandbox::git_config_copy_text(listing, include, [](std::string_view) {});
  const auto includes = vornelith::environment::git_config_includes::include_values(text);
  FUZZ_CHECK(includes.has_value(), text);
  FUZZ_CHECK(*includes == named_includes, text);
  // A section header is a line of its own.
  const std::string lines = "\n" + text;
  FUZZ_CHECK(lines.find("\n[credential]") == std::string::npos && lines.find("\n[credential \"") == std::string::npos,
             text);
  return 0;
}
