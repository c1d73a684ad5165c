// Codex rollout files as the migration tool reads them from Codex's home: the conversation id a
// file name carries, the first line that says where a conversation ran, and the thread values
// read from the whole file. The input's first line is a file name, the rest the file.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "migrate/codex_history.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

namespace {

const fuzz::ScratchDir& codex_home() {
  static const fuzz::ScratchDir dir("codex-home");
  static const bool set = ::setenv("CODEX_HOME", dir.path().c_str(), 1) == 0;
  (void)set;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::ScratchDir& home = codex_home();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string name(input.substr(0, lf));
  const std::string content(lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1));

  // A name gives an id only in the form "rollout-<19 bytes>-<id>.jsonl".
  const std::filesystem::path named(name);
  if (auto id = migrate::codex_rollout_id_from_path(named)) {
    const std::string file = named.filename().native();
    FUZZ_CHECK(!id->empty() && file.size() == 8 + 20 + id->size() + 6, file);
    FUZZ_CHECK(file.starts_with("rollout-") && file[27] == '-' && file.ends_with(*id + ".jsonl"), file);
  }

  home.clear();
  const std::filesystem::path rollout = home.path() / "sessions" / "rollout-2026-01-30T10-00-00-t.jsonl";
  std::filesystem::create_directories(rollout.parent_path());
  std::ofstream(rollout, std::ios::binary) << content;

  auto found = migrate::find_codex_rollout_for_cwd("/w/sid");
  FUZZ_CHECK(!found || *found == rollout, found->native());
  auto read = migrate::read_codex_rollout_by_id("t");
  FUZZ_CHECK(read.value_or("") == content, content);

  migrate::CodexThreadMetadata m;
  try {
    m = migrate::codex_rollout_thread_metadata(rollout.native(), "thread", std::string(" title "));
  } catch (const pty::CodexStorageError&) {
    return 0;
  }
  FUZZ_CHECK(m.created_at == m.created_at_ms / 1000 && m.updated_at == m.updated_at_ms / 1000, content);
  FUZZ_CHECK(m.has_user_event == (m.first_user_message.empty() ? 0 : 1), content);
  FUZZ_CHECK(m.title == "title", m.title);
  FUZZ_CHECK(m.preview == (m.first_user_message.empty() ? m.title : m.first_user_message), m.preview);
  return 0;
}
