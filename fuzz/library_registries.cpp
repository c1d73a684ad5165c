// The package registries' answers as the library-source look-up reads them (the first byte picks
// the registry), and any text as a repository address to normalise: an address found is always
// an http(s) one.

#include <string>
#include <string_view>

#include "library_sources/registry.hpp"

using namespace vornelith::library_sources;

namespace {
void check(const std::optional<std::string>& url) {
  if (url && !url->starts_with("https://") && !url->starts_with("http://")) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: check(npm_repository_in(text)); break;
    case 1: check(pypi_repository_in(text)); break;
    case 2: (void)maven_repository_in(text, "lib"); break;
    case 3: check(nuget_repository_in_items(text)); break;
    case 4: check(rubygems_repository_in(text)); break;
    default: check(normalize_repo_url(text)); break;
  }
  return 0;
}
