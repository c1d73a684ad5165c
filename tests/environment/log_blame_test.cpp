#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/subprocess.hpp"
#include "environment/git_service.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class LogTest : public testing::GitTest {
 protected:
  // n commits on main, made in one go by fast-import; commit i has message "commit i".
  void make_history(const std::filesystem::path& repo, int n) {
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      std::string msg = "commit " + std::to_string(i) + "\n";
      std::string when = std::to_string(1700000000 + i) + " +0000";
      stream += "commit refs/heads/main\n";
      stream += "author A U Thor <a@example.com> " + when + "\n";
      stream += "committer A U Thor <a@example.com> " + when + "\n";
      stream += "data " + std::to_string(msg.size()) + "\n" + msg;
      std::string content = std::to_string(i) + "\n";
      stream += "M 644 inline f.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    ProcessOptions opts;
    opts.argv = {"git", "fast-import", "--quiet"};
    opts.cwd = repo;
    opts.stdin_data = stream;
    ASSERT_TRUE(run_process(opts).success());
    git(repo, {"reset", "-q", "--hard", "main"});
  }

  std::vector<std::string> messages(const CommitLogPage& page) {
    std::vector<std::string> out;
    for (const auto& c : page.commits) out.push_back(c.message);
    return out;
  }
};

TEST_F(LogTest, PagingOverALongHistory) {
  auto repo = init_repo();
  make_history(repo, 1200);
  auto svc = GitService::open(repo.string());
  struct Case {
    uint64_t offset, limit;
    size_t entries;
    bool has_more;
  };
  const Case cases[] = {
      {0, 500, 500, true}, {1000, 500, 200, false}, {2000, 500, 0, false},
      {0, 0, 0, true},     {1200, 0, 0, false},     {1199, 10, 1, false},
  };
  for (const auto& c : cases) {
    auto page = svc.commit_log_page(c.offset, c.limit, std::nullopt, std::nullopt);
    EXPECT_EQ(page.commits.size(), c.entries) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.total_count, 1200u);
    EXPECT_EQ(page.has_more, c.has_more) << c.offset << "/" << c.limit;
  }
  auto first = svc.commit_log_page(0, 2, std::string("main"), std::nullopt);
  ASSERT_EQ(first.commits.size(), 2u);
  const auto& top = first.commits[0];
  EXPECT_EQ(top.message, "commit 1200\n");
  EXPECT_EQ(top.oid, head(repo));
  EXPECT_EQ(top.short_oid, top.oid.substr(0, 7));
  EXPECT_EQ(top.author_name, "A U Thor");
  EXPECT_EQ(top.author_time, 1700001200);
  EXPECT_THAT(top.parent_oids, ElementsAre(first.commits[1].oid));
  EXPECT_THAT(top.refs, ElementsAre("main", "HEAD"));
  EXPECT_THAT(first.commits[1].refs, IsEmpty());
}

TEST_F(LogTest, Search) {
  auto repo = init_repo();
  commit_all(repo, "Fix the parser");
  commit_all(repo, "unrelated");
  git(repo, {"-c", "user.name=Fixie Author", "commit", "-q", "--allow-empty", "-m", "by author"});
  auto target = commit_all(repo, "plain");
  auto svc = GitService::open(repo.string());
  auto found = svc.commit_log_page(0, 10, std::nullopt, std::string("FIX"));
  EXPECT_THAT(messages(found), ElementsAre("by author\n", "Fix the parser\n"));
  EXPECT_EQ(found.total_count, 2u);
  EXPECT_THAT(messages(svc.commit_log_page(0, 10, std::nullopt, target.substr(0, 8))), ElementsAre("plain\n"));
  EXPECT_EQ(svc.commit_log_page(0, 10, std::nullopt, target.substr(10, 12)).total_count, 0u);
  EXPECT_EQ(svc.commit_log_page(0, 10, std::nullopt, std::string("")).total_count, 4u);
}

TEST_F(LogTest, FullGraphStartsFromEveryRefButTheApplicationsOwnBranches) {
  auto repo = init_repo();
  auto c1 = commit_all(repo, "c1");
  // A deleted session's branch forked from c1.
  git(repo, {"checkout", "-q", "-b", "vornelith/deleted/s1"});
  commit_all(repo, "only on deleted");
  git(repo, {"checkout", "-q", "-b", "vornelith/config", "main"});
  commit_all(repo, "only on config");
  git(repo, {"checkout", "-q", "main"});
  commit_all(repo, "c2");
  // Commits reachable only from a tag, the stash and notes.
  auto tree = git(repo, {"rev-parse", "HEAD^{tree}"});
  auto tagged = git(repo, {"commit-tree", tree, "-p", c1, "-m", "only tagged"});
  git(repo, {"tag", "lonely-tag", tagged});
  write(repo, "stashed.txt", "s\n");
  git(repo, {"stash", "push", "-q", "-u", "-m", "stashed work"});
  git(repo, {"notes", "add", "-m", "a note", "HEAD"});
  git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});

  auto page = GitService::open(repo.string()).commit_log_page(0, 100, std::nullopt, std::nullopt);
  std::set<std::string> seen;
  for (const auto& c : page.commits) {
    seen.insert(c.message);
    for (const auto& label : c.refs) EXPECT_EQ(label.find("vornelith/"), std::string::npos) << label;
  }
  EXPECT_TRUE(seen.count("c1\n")) << "history shared with a deleted branch must stay";
  EXPECT_TRUE(seen.count("c2\n"));
  EXPECT_TRUE(seen.count("only tagged\n"));
  EXPECT_TRUE(seen.count("On main: stashed work"));
  EXPECT_TRUE(seen.count("Notes added by 'git notes add'\n"));
  EXPECT_FALSE(seen.count("only on deleted\n"));
  EXPECT_FALSE(seen.count("only on config\n"));
  EXPECT_EQ(page.total_count, page.commits.size());
}

TEST_F(LogTest, UnbornHead) {
  auto repo = init_repo();
  commit_all(repo, "on main");
  git(repo, {"checkout", "-q", "--orphan", "fresh"});
  auto svc = GitService::open(repo.string());
  EXPECT_THAT([&] { svc.commit_log_page(0, 10, std::nullopt, std::nullopt); },
              ThrowsMessage<Error>(StartsWith("Git error: Failed to push HEAD: ")));
  EXPECT_EQ(svc.commit_log_page(0, 10, std::string("main"), std::nullopt).total_count, 1u);
}

TEST_F(LogTest, FileHistory) {
  auto repo = init_repo();
  write(repo, "old.txt", "v1\n");
  commit_all(repo, "create old");
  std::filesystem::create_directories(repo / "dir");
  git(repo, {"mv", "old.txt", "dir/new.txt"});
  commit_all(repo, "rename");
  write(repo, "dir/new.txt", "v2\n");
  commit_all(repo, "change");
  write(repo, "other.txt", "o\n");
  commit_all(repo, "unrelated");
  // A side branch carries another version; the merge keeps main's, which its first parent had.
  git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  write(repo, "dir/new.txt", "side\n");
  commit_all(repo, "side change");
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"merge", "-q", "-s", "ours", "--no-edit", "side"});
  auto svc = GitService::open(repo.string());

  EXPECT_THAT(messages(svc.file_log("dir/new.txt", 0, 10)), ElementsAre("side change\n", "change\n", "rename\n"));
  EXPECT_THAT(messages(svc.file_log("dir", 0, 10)), ElementsAre("side change\n", "change\n", "rename\n"));
  auto none = svc.file_log("never.txt", 0, 10);
  EXPECT_TRUE(none.commits.empty());
  EXPECT_EQ(none.total_count, 0u);
  EXPECT_FALSE(none.has_more);
  auto paged = svc.file_log("dir/new.txt", 1, 1);
  EXPECT_THAT(messages(paged), ElementsAre("change\n"));
  EXPECT_TRUE(paged.has_more);
}

TEST_F(LogTest, CommitsSinceBase) {
  auto repo = init_repo();
  commit_all(repo, "base");
  auto svc = GitService::open(repo.string());
  EXPECT_THAT(svc.commit_log_since_base("main"), IsEmpty());
  git(repo, {"checkout", "-q", "-b", "work"});
  commit_all(repo, "first");
  git(repo, {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", "Subject line\r\n\r\nBody\n"});
  auto since = svc.commit_log_since_base("main");
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].subject, "Subject line");
  EXPECT_EQ(since[0].short_oid, head(repo).substr(0, 7));
  EXPECT_EQ(since[1].subject, "first");
  auto entry = svc.commit_log_page(0, 1, std::nullopt, std::nullopt).commits.at(0);
  EXPECT_EQ(entry.message, "Subject line\r\n\r\nBody\n");
  EXPECT_THAT([&] { svc.commit_log_since_base("nowhere"); },
              ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve base branch 'nowhere': ")));
}

// ----- commit detail and blame -----------------------------------------------------------------

class DetailTest : public testing::GitTest {};

TEST_F(DetailTest, CommitDetail) {
  auto repo = init_repo();
  write(repo, "a.txt", "1\n2\n");
  write(repo, "run.sh", "echo\n");
  write(repo, "img.bin", std::string("\x89PNG\0\0\0", 7));
  auto root = commit_all(repo, "root");
  git(repo, {"mv", "a.txt", "b.txt"});
  std::filesystem::permissions(repo / "run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  git(repo, {"add", "run.sh"});
  write(repo, "img.bin", std::string("\x89PNG\0\0\1", 7));
  git(repo, {"add", "img.bin"});
  git(repo, {"commit", "-q", "-m", "rename, mode, binary"});
  auto second = head(repo);
  auto svc = GitService::open(repo.string());

  auto r = svc.commit_detail(root);
  EXPECT_THAT(r.parent_oids, IsEmpty());
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].path, "a.txt");
  EXPECT_EQ(r.files[0].status, "added");
  EXPECT_EQ(r.files[0].additions, 2u);
  EXPECT_EQ(r.message, "root\n");
  EXPECT_EQ(r.committer_name, "Test User");

  auto d = svc.commit_detail(second);
  std::map<std::string, CommitFileChange> files;
  for (const auto& f : d.files) files[f.path] = f;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["a.txt"].status, "deleted");
  EXPECT_EQ(files["b.txt"].status, "added");
  EXPECT_EQ(files["b.txt"].old_path, std::nullopt);
  EXPECT_EQ(files["run.sh"].status, "modified");
  EXPECT_EQ(files["run.sh"].additions + files["run.sh"].deletions, 0u);
  EXPECT_EQ(files["img.bin"].additions + files["img.bin"].deletions, 0u);
  EXPECT_TRUE(files["img.bin"].is_binary);
  EXPECT_FALSE(files["run.sh"].is_binary);

  // Merge: both parents, files against the first only.
  git(repo, {"checkout", "-q", "-b", "side", root});
  write(repo, "side.txt", "s\n");
  commit_all(repo, "side");
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"merge", "-q", "--no-edit", "side"});
  auto m = svc.commit_detail(head(repo));
  EXPECT_EQ(m.parent_oids.size(), 2u);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, "side.txt");

  for (std::string bad : {root.substr(0, 1), root.substr(0, 39), std::string(""), root + "0",
                          root.substr(0, 39) + "g"}) {
    EXPECT_THAT([&] { svc.commit_detail(bad); },
                ThrowsMessage<Error>(StartsWith("Git error: Invalid OID '" + bad + "': ")))
        << bad;
  }
  EXPECT_THAT([&] { svc.commit_detail(std::string(40, 'b')); },
              ThrowsMessage<Error>(StartsWith("Git error: Commit not found: ")));
}

TEST_F(DetailTest, Blame) {
  auto repo = init_repo();
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  write(repo, "f.txt", twelve);
  write(repo, "crlf.txt", "a\r\nb\r\nlast");
  write(repo, "latin.txt", "caf\xe9\n");
  auto first = commit_all(repo, "first");
  write(repo, "f.txt", "new 1\nnew 2\nnew 3\nnew 4\n" + twelve);
  auto second = commit_all(repo, "second");
  auto svc = GitService::open(repo.string());

  auto lines = svc.blame_file("f.txt");
  ASSERT_EQ(lines.size(), 16u);  // the final line feed starts no extra line
  EXPECT_EQ(lines[0].oid, second);
  EXPECT_EQ(lines[13].line_no, 14u);
  EXPECT_EQ(lines[13].content, "line 10");
  EXPECT_EQ(lines[13].oid, first);
  EXPECT_EQ(lines[13].short_oid, first.substr(0, 7));
  EXPECT_EQ(lines[13].original_line_no, 10u);
  EXPECT_EQ(lines[13].author_email, "test@example.com");

  auto crlf = svc.blame_file("crlf.txt");
  ASSERT_EQ(crlf.size(), 3u);
  EXPECT_EQ(crlf[0].content, "a");
  EXPECT_EQ(crlf[2].content, "last");

  EXPECT_THAT([&] { svc.blame_file("latin.txt"); }, ThrowsMessage<Error>(StrEq("Git error: File is not valid UTF-8")));
  EXPECT_THROW(svc.blame_file("missing.txt"), Error);
  write(repo, "dir/x.txt", "x\n");
  commit_all(repo, "dir");
  EXPECT_THROW(GitService::open(repo.string()).blame_file("dir"), Error);
}

}  // namespace
}  // namespace vornelith::environment
