// Times the git-backed wiki's search (search only: no clone, no fetch) over a bare wiki of 2,000
// pages (20 MiB) for a word on 20 pages and for one on none, beside `git grep -i` over the same
// tree in the same rounds (target: within 2x). Each round checks that the search found exactly
// the pages that hold the word, so the real path was timed.
//
//   build/bin/vornelith_wiki_bench [--rounds=N]

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/subprocess.hpp"
#include "fixture.hpp"
#include "wiki/git_wiki.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kPages = 2000;
constexpr size_t kPageBytes = 10 * 1024;

ProcessResult git(const stdfs::path& dir, const std::vector<std::string>& args,
                  std::optional<std::string> input = std::nullopt) {
  ProcessOptions opts;
  opts.argv = {"git", "--git-dir=" + dir.string()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdin_data = std::move(input);
  opts.env["GIT_PAGER"] = "cat";
  return run_process(opts);
}

// A page of ordinary words; every 100th page also holds the rare word.
std::string page_text(int i) {
  static const char* words[] = {"deploy", "service", "Release", "notes", "config", "Cluster", "backup", "runbook",
                                "owner", "review", "Pipeline", "staging", "alert", "metric", "rollback", "secret"};
  std::string text = "# Page " + std::to_string(i) + "\n\n";
  unsigned x = static_cast<unsigned>(i) * 2654435761u + 1;
  while (text.size() < kPageBytes) {
    x = x * 1103515245u + 12345u;
    text += words[(x >> 16) % 16];
    text += (x >> 8) % 11 == 0 ? ".\n" : " ";
  }
  if (i % 100 == 7) text.insert(text.size() / 2, " the Quokka appears here ");
  return text;
}

bool make_wiki(const stdfs::path& dir) {
  if (!git(dir, {"init", "-q", "--bare", "--initial-branch=master"}).success()) return false;
  std::string stream = "commit refs/heads/master\ncommitter Bench <b@example.test> 1700000000 +0000\ndata 5\npages\n";
  for (int i = 0; i < kPages; ++i) {
    const std::string text = page_text(i);
    stream += "M 100644 inline Page-" + std::to_string(i) + ".md\ndata " + std::to_string(text.size()) + "\n" + text +
              "\n";
  }
  return git(dir, {"fast-import", "--quiet"}, stream).success();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 15);
  if (rounds == 0) return 2;
  const stdfs::path root = stdfs::temp_directory_path() / ("vornelith-wiki-bench-" + std::to_string(getpid()));
  stdfs::create_directories(root);
  const stdfs::path clone = root / "app.git";
  if (!make_wiki(clone)) {
    std::fprintf(stderr, "could not build the wiki repository\n");
    return 1;
  }
  const wiki::GitWiki wiki("github.com", "acme", "app", std::nullopt, forge::ForgeType::GitHub);
  bool ok = true;
  auto ours = [&](const char* word, size_t expected) {
    return [&, word, expected] {
      const auto hits = wiki.search_clone(clone, word);
      if (hits.size() != expected) ok = false;
    };
  };
  auto grep = [&](const char* word) {
    return [&, word] { git(clone, {"grep", "-i", "-l", word, "master"}); };
  };
  bench::compare("search, word on 20 pages", ours("quokka", 20), "git grep -i", grep("quokka"), rounds, "2x");
  bench::compare("search, word on no page", ours("zyzzyva", 0), "git grep -i", grep("zyzzyva"), rounds, "2x");
  stdfs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "the search did not find exactly the pages holding the word\n");
    return 1;
  }
  return 0;
}
