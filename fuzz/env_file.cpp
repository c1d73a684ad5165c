// Environment files from other devices and the user's editor: whatever the text, reading it,
// merging what was read back into it and reading the result gives every key its last value
// again; so do those last values written into an empty file.

#include <map>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "projects/project_env.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace env = projects::project_env;

namespace {

std::map<std::string, std::string> last_values(const std::vector<env::EnvEntry>& entries) {
  std::map<std::string, std::string> last;
  for (const auto& e : entries) last[e.key] = e.value;
  return last;
}

std::string show(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += "[" + k + "]=[" + v + "]\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The commands refuse a stored file that is not UTF-8 before they parse it.
  if (!utf8::is_valid(text)) return 0;
  const auto read = env::parse_env_content(text);
  const std::string written = env::merge_env_content(text, read);
  const auto again = env::parse_env_content(written);
  FUZZ_CHECK(last_values(again) == last_values(read),
             "text:\n" + text + "\nwritten:\n" + written + "\nread:\n" + show(last_values(read)) + "again:\n" +
                 show(last_values(again)));
  // New keys are appended (each once: a key named twice takes its first value there) and read
  // back the same way.
  std::vector<env::EnvEntry> unique;
  for (const auto& [key, value] : last_values(read)) unique.push_back({key, value});
  const std::string fresh = env::merge_env_content("", unique);
  FUZZ_CHECK(last_values(env::parse_env_content(fresh)) == last_values(read), "fresh:\n" + fresh);
  return 0;
}
