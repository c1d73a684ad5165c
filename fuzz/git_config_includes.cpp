// The reading of include entries in git configuration files, which the user's programs (and an
// agent, for a repository it can reach) write: any bytes never crash it, every value read comes
// back unchanged from an entry that quotes it, and every file a value names is an absolute path.

#include <string>

#include "environment/git_config_includes.hpp"
#include "fuzz_support.hpp"

using namespace vornelith::environment::git_config_includes;

namespace {

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto values = include_values(text);
  if (!values) return 0;
  const Homes homes{"/home/me", "/git/home", [](const std::string& user) {
                      return user == "ann" ? std::optional<std::string>("/home/ann") : std::nullopt;
                    }};
  for (const std::string& value : *values) {
    const auto again = include_values("[include]\n\tpath = " + quoted(value) + "\n");
    FUZZ_CHECK(again && *again == std::vector<std::string>{value}, value);
    for (const std::string& target : include_targets(value, "/etc/conf/main.config", homes))
      FUZZ_CHECK(target.starts_with('/'), target);
  }
  return 0;
}
