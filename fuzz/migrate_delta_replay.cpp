// Replaying any delta document onto a small workspace (files, a link to a directory outside it, a
// dangling link): the reader refuses it with its one error, or the replay succeeds or fails with a
// vornelith::Error, and either way nothing outside the workspace is written or removed and the
// workspace directory itself stays.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/error.hpp"
#include "environment/workspace.hpp"
#include "fuzz_support.hpp"
#include "migrate/seeding.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir dir("delta-replay");
  return dir;
}

void put(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry under `dir` with its content (links: their target), by path.
std::map<std::string, std::string> contents(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).native();
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).native();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  environment::workspace::WorkspaceDelta delta;
  try {
    delta = environment::workspace::parse_delta(text);
  } catch (const Error&) {
    return 0;
  }

  const stdfs::path& root = scratch().path();
  scratch().clear();
  const stdfs::path ws = root / "ws", outside = root / "outside";
  put(ws / "a.txt", "one\ntwo\n");
  put(ws / "dir/b.rs", "fn a() {}\n");
  put(outside / "secret", "s");
  stdfs::create_symlink("../outside", ws / "out");
  stdfs::create_symlink("nowhere", ws / "dangling");
  const auto outside_before = contents(outside);

  try {
    migrate::apply_delta(ws, delta);
  } catch (const Error&) {
  }

  FUZZ_CHECK(stdfs::is_directory(stdfs::symlink_status(ws)), std::string(text));
  FUZZ_CHECK(contents(outside) == outside_before, std::string(text));
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(root)) {
    ++entries;
    FUZZ_CHECK(e.path() == ws || e.path() == outside, e.path().native() + "\n" + std::string(text));
  }
  FUZZ_CHECK(entries == 2, std::string(text));
  return 0;
}
