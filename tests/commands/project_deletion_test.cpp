// Deleting a project: the safety check, and the deletion that archives and removes the directory
// before the rows, refusing directories whose removal would take more than the project.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "projects/project_deletion.hpp"
#include "repository_fixture.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "support/log_capture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::git;
using environment::testing::write_text;

// Entry names and the content of regular files of a .tar.gz.
std::map<std::string, std::string> read_archive(const stdfs::path& file) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    entries[archive_entry_pathname(entry)] = content;
  }
  archive_read_free(a);
  return entries;
}

std::vector<stdfs::path> files_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class DeletionTest : public testing::RepositoryTest {
 protected:
  Json add_project(const stdfs::path& path) {
    db::Project p = db::create_project(*db_, {.name = path.filename().string(), .path = path.string()});
    return codec::encode(p);
  }
  stdfs::path make_repo(const stdfs::path& dir) {
    environment::testing::init_repo(dir);
    write_text(dir / "a.txt", "a\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "a"});
    return dir;
  }
  Json safety(const Json& project) {
    return call("check_project_deletion_safety", {{"project_id", project["id"]}});
  }
  std::string remove(const Json& project, bool files) {
    return error_of("delete_project_with_cleanup", {{"project_id", project["id"]}, {"delete_files", files}});
  }
  stdfs::path archives() const { return tmp_ / "base" / "archives"; }
};

TEST_F(DeletionTest, SafetyCountsChangesAndUnpushedBranches) {
  // Missing path and a plain folder: safe.
  Json missing = add_project(tmp_ / "nowhere");
  EXPECT_EQ(safety(missing).dump(),
            R"({"has_uncommitted_changes":false,"uncommitted_file_count":0,"unpushed_branches":[],"can_safely_delete":true})");
  stdfs::create_directories(tmp_ / "plain");
  write_text(tmp_ / "plain" / "x", "x");
  EXPECT_EQ(safety(add_project(tmp_ / "plain"))["can_safely_delete"], true);

  // A repository pushed to its origin; ignored files and the agents' own files are not counted.
  const stdfs::path origin = tmp_ / "origin.git";
  environment::testing::init_repo(origin, true);
  const stdfs::path repo = make_repo(tmp_ / "repo");
  write_text(repo / ".gitignore", "*.log\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "ignore"});
  git(repo, {"remote", "add", "origin", origin.string()});
  git(repo, {"push", "-q", "-u", "origin", "main"});
  Json project = add_project(repo);
  write_text(repo / "debug.log", "x");
  write_text(repo / ".mcp.json", "{}");
  write_text(repo / "opencode.json", "{}");
  write_text(repo / ".claude" / "settings.local.json", "{}");
  write_text(repo / ".codex" / "a" / "b", "x");
  write_text(repo / ".gemini" / "c", "x");
  EXPECT_EQ(safety(project)["can_safely_delete"], true);

  // A local branch without upstream is unpushed; uncommitted files still list it.
  git(repo, {"branch", "feature"});
  Json s = safety(project);
  EXPECT_EQ(s["unpushed_branches"], Json::array({"feature"}));
  EXPECT_EQ(s["has_uncommitted_changes"], false);
  EXPECT_EQ(s["can_safely_delete"], false);
  write_text(repo / "new.txt", "n");
  write_text(repo / "a.txt", "changed");
  s = safety(project);
  EXPECT_EQ(s["uncommitted_file_count"], 2);
  EXPECT_EQ(s["has_uncommitted_changes"], true);
  EXPECT_EQ(s["unpushed_branches"], Json::array({"feature"}));
  EXPECT_EQ(s["can_safely_delete"], false);
}

TEST_F(DeletionTest, ARepositoryThatCannotBeReadIsNeverSafe) {
  const stdfs::path origin = tmp_ / "origin.git";
  environment::testing::init_repo(origin, true);
  const stdfs::path repo = make_repo(tmp_ / "repo");
  git(repo, {"remote", "add", "origin", origin.string()});
  git(repo, {"push", "-q", "-u", "origin", "main"});
  Json project = add_project(repo);
  ASSERT_EQ(safety(project)["can_safely_delete"], true);

  // Each damage leaves the repository openable but one of the two reads failing.
  struct Case {
    std::string name;
    stdfs::path file;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"damaged index", repo / ".git" / "index", "status of " + repo.string() + " failed"},
      {"damaged packed refs", repo / ".git" / "packed-refs", "branches of " + repo.string() + " could not be listed"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    const stdfs::path kept = tmp_ / "kept";
    const bool existed = stdfs::exists(c.file);
    if (existed) stdfs::copy_file(c.file, kept, stdfs::copy_options::overwrite_existing);
    write_text(c.file, "not what git wrote\n");
    {
      testing::LogCapture logs;
      Json s = safety(project);
      EXPECT_EQ(s["can_safely_delete"], false) << c.name;
      const auto lines = logs.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("warning ") && line.find(c.logged) != line.npos;
      })) << c.name << ": " << ::testing::PrintToString(lines);
    }
    if (existed) {
      stdfs::copy_file(kept, c.file, stdfs::copy_options::overwrite_existing);
    } else {
      stdfs::remove(c.file, ec);
    }
    EXPECT_EQ(safety(project)["can_safely_delete"], true) << c.name;
  }
}

TEST_F(DeletionTest, DeletionArchivesRemovesTheDirectoryAndItsEmptyParentThenTheRows) {
  const stdfs::path dir = make_repo(clone_dir_ / "acme" / "app");
  write_text(dir / "sub" / "b.txt", "bee");
  stdfs::create_symlink("a.txt", dir / "link");
  Json project = add_project(dir);
  desktop_->take();

  EXPECT_EQ(remove(project, true), "(no error)");
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_FALSE(stdfs::exists(clone_dir_ / "acme"));
  EXPECT_TRUE(db::list_projects(*db_).empty());
  auto events = desktop_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "projects:deleted");
  EXPECT_EQ(events[0].second, Json({{"id", project["id"]}}));

  auto made = files_in(archives());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex(R"(app-\d{4}-\d\d-\d\d_\d{6}\.tar\.gz)")))
      << made[0];
  auto entries = read_archive(made[0]);
  for (const auto& [name, content] : entries) EXPECT_TRUE(name == "app" || name.rfind("app/", 0) == 0) << name;
  EXPECT_EQ(entries.at("app/a.txt"), "a\n");
  EXPECT_EQ(entries.at("app/sub/b.txt"), "bee");
  EXPECT_TRUE(entries.count("app/.git/HEAD"));
  EXPECT_TRUE(entries.count("app/link"));
}

TEST_F(DeletionTest, WithoutFilesOrWithoutADirectoryOnlyTheRowsGo) {
  const stdfs::path dir = make_repo(clone_dir_ / "acme" / "kept");
  write_text(clone_dir_ / "acme" / "other.txt", "o");
  Json kept = add_project(dir);
  EXPECT_EQ(remove(kept, false), "(no error)");
  EXPECT_TRUE(stdfs::exists(dir / "a.txt"));

  Json gone = add_project(clone_dir_ / "acme" / "gone");
  EXPECT_EQ(remove(gone, true), "(no error)");
  EXPECT_FALSE(stdfs::exists(archives()));
  EXPECT_TRUE(db::list_projects(*db_).empty());
  EXPECT_EQ(names(desktop_->take()), (std::vector<std::string>{"projects:deleted", "projects:deleted"}));

  // A parent with other entries stays.
  const stdfs::path dir2 = make_repo(clone_dir_ / "acme" / "second");
  EXPECT_EQ(remove(add_project(dir2), true), "(no error)");
  EXPECT_TRUE(stdfs::exists(clone_dir_ / "acme" / "other.txt"));
}

TEST_F(DeletionTest, TwoArchivesOfOneNameInOneSecondBothStay) {
  const stdfs::path dir = make_repo(tmp_ / "src" / "app");
  stdfs::create_directories(archives());
  const std::time_t when = 1'800'000'000;
  auto first = projects::write_project_archive(dir, archives(), "app", when);
  auto second = projects::write_project_archive(dir, archives(), "app", when);
  auto third = projects::write_project_archive(dir, archives(), "app", when);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.string(), first.string().substr(0, first.string().size() - 7) + "-2.tar.gz");
  EXPECT_EQ(third.string(), first.string().substr(0, first.string().size() - 7) + "-3.tar.gz");
  EXPECT_EQ(files_in(archives()).size(), 3u);
  EXPECT_EQ(read_archive(first), read_archive(second));
}

TEST_F(DeletionTest, ArchiveNameAndDirectory) {
  EXPECT_EQ(projects::archive_base_name("/x/app"), "app");
  EXPECT_EQ(projects::archive_base_name("/x/app/"), "app");
  EXPECT_EQ(projects::archive_base_name("/"), "project");
  EXPECT_EQ(projects::archive_base_name(std::string("/x/\xff")), "project");
  EXPECT_EQ(projects::archives_directory("/h/.vornelith/repos"), "/h/.vornelith/archives");
  EXPECT_EQ(projects::archives_directory("/h/.vornelith/repos/"), "/h/.vornelith/archives");
  EXPECT_EQ(projects::archives_directory("repos"), "repos/archives");
}

TEST_F(DeletionTest, DirectoriesHoldingHomeOrOurStorageAreRefusedBeforeAnyArchive) {
  make_repo(clone_dir_ / "acme" / "app");
  const stdfs::path store_home = ruzorivuv::repo_path::vornelith_home();
  stdfs::create_directories(store_home);
  const std::vector<stdfs::path> refused = {
      home_.home(),                 // the home directory
      tmp_ / "base",                // holds the clone directory and the archive directory
      clone_dir_,                   // the clone directory itself
      store_home,                   // the session store
      store_home.parent_path(),     // holds the session store
  };
  for (const stdfs::path& dir : refused) {
    SCOPED_TRACE(dir.string());
    Json project = add_project(dir);
    const std::string error = remove(project, true);
    EXPECT_EQ(error.rfind("Invalid operation: Refusing to delete " + dir.string() + ": ", 0), 0u) << error;
    EXPECT_TRUE(stdfs::exists(dir));
    EXPECT_NO_THROW(db::get_project(*db_, project["id"].get<std::string>()));
  }
  EXPECT_TRUE(files_in(archives()).empty());
  EXPECT_TRUE(stdfs::exists(clone_dir_ / "acme" / "app" / "a.txt"));
  // The root is checked without a project (nothing here could remove it).
  for (const char* root : {"/", "/.", "//"}) {
    try {
      projects::check_project_directory_removable(root, clone_dir_, archives());
      ADD_FAILURE() << root << " was not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.display().rfind(std::string("Invalid operation: Refusing to delete ") + root + ": ", 0), 0u);
    }
  }
  EXPECT_NO_THROW(projects::check_project_directory_removable(clone_dir_ / "acme" / "app", clone_dir_, archives()));
  EXPECT_TRUE(desktop_->take().empty());
}

}  // namespace
}  // namespace vornelith::commands
