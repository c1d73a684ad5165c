// Which tool version managers are installed and which of them a project uses: the marker walk,
// Volta's package.json check, the claiming of shared markers and the interface's JSON form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.hpp"
#include "environment/tool_managers.hpp"
#include "tool_manager_fixture.hpp"

namespace vornelith::environment::version_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ToolManagerTest;
namespace fs = std::filesystem;

class ToolManagerDetectionTest : public ToolManagerTest {
 protected:
  static const DetectedManager& get(const std::vector<DetectedManager>& list, VersionManager m) {
    for (const auto& d : list)
      if (d.manager == m) return d;
    throw std::runtime_error("manager not listed: " + std::string(manager_name(m)));
  }
  static std::vector<VersionManager> managers(const std::vector<DetectedManager>& list) {
    std::vector<VersionManager> out;
    for (const auto& d : list) out.push_back(d.manager);
    return out;
  }
};

TEST_F(ToolManagerDetectionTest, WalkFindsMarkersDownToDepthFiveOutsideExcludedDirectories) {
  struct Case {
    std::string rel;
    std::string marker;  // empty: must not be found under any name
  };
  const std::vector<Case> cases{
      {".nvmrc", ".nvmrc"},
      {"a/b/c/d/e/.ruby-version", ".ruby-version"},  // depth 5
      {"a/b/c/d/e/f/.python-version", ""},           // depth 6
      {"node_modules/x/.node-version", ""},
      {"build/.node-version", ""},
      {".git/.node-version", ""},
      {"pkg/bower_components/.tool-versions", ""},
      {"pkg/venv/.tool-versions", ""},
      {"Build/.envrc", ".envrc"},  // exclusions compare case-sensitively
      {".mise/config.toml", ".mise/config.toml"},
      {"sub/.mise/config.toml", ".mise/config.toml"},
      {"conf/config.toml", ""},
      {"svc/mise.toml", "mise.toml"},
      {".hidden/mise.toml", ""},
  };
  for (const auto& c : cases) write(c.rel, "x");
  // Links, to a file or to a directory, are neither matched nor entered.
  write("elsewhere/.python-version", "3.12");
  dir("linked");
  fs::create_symlink(project() / ".nvmrc", project() / "linked" / ".envrc");
  fs::create_symlink(project() / "elsewhere", project() / "linked" / "dirlink");

  MarkerMap found = find_config_dirs(project());
  for (const auto& c : cases) {
    const fs::path full = project() / c.rel;
    bool listed = false;
    for (const auto& [name, paths] : found)
      if (std::find(paths.begin(), paths.end(), full) != paths.end()) listed = name == c.marker;
    EXPECT_EQ(listed, !c.marker.empty()) << c.rel;
    if (c.marker.empty()) {
      for (const auto& [name, paths] : found)
        EXPECT_EQ(std::count(paths.begin(), paths.end(), full), 0) << c.rel << " listed as " << name;
    }
  }
  EXPECT_THAT(found[".envrc"], ElementsAre(project() / "Build/.envrc"));
  EXPECT_THAT(found[".python-version"], ElementsAre(project() / "elsewhere/.python-version"));
  EXPECT_EQ(found.count("config.toml"), 0u);
}

TEST_F(ToolManagerDetectionTest, VoltaCountsOnlyForPackageJsonDeclaringIt) {
  install("volta");
  struct Case {
    std::string content;
    bool used;
  };
  const std::vector<Case> cases{
      {R"({"name": "x"})", false},
      {R"({"volta": null})", true},
      {R"({"name": "x", "volta": {"node": "20.1.0"}})", true},
      {R"({"volta": )", false},        // not JSON
      {R"(["volta"])", false},         // no member
      {R"({"deps": {"volta": 1}})", false},  // only a top-level member counts
  };
  for (const auto& c : cases) {
    write("package.json", c.content);
    auto list = detect_for_project(project());
    ASSERT_THAT(managers(list), ElementsAre(VersionManager::Volta)) << c.content;
    EXPECT_EQ(list[0].has_project_config, c.used) << c.content;
    EXPECT_EQ(check_volta_config(project()), c.used) << c.content;
  }
  // Only the declaring one of several package.json files is credited.
  write("package.json", R"({"volta": {}})");
  write("web/package.json", R"({"name": "web"})");
  EXPECT_THAT(get(detect_for_project(project()), VersionManager::Volta).config_files,
              ElementsAre(project() / "package.json"));
}

TEST_F(ToolManagerDetectionTest, SharedMarkersCountOnlyForTheFirstManagerUsingTheProject) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::vector<std::string> files;
    std::vector<VersionManager> used;  // the listed managers with project configuration
    std::vector<VersionManager> unused;
  };
  const std::vector<Case> cases{
      {"tool-versions goes to mise", {"mise", "asdf"}, {".tool-versions"}, {VersionManager::Mise}, {VersionManager::Asdf}},
      {"mise.toml claims tool-versions", {"mise", "asdf"}, {"mise.toml"}, {VersionManager::Mise}, {VersionManager::Asdf}},
      {"asdf without mise", {"asdf"}, {".tool-versions"}, {VersionManager::Asdf}, {}},
      {"mise unused leaves asdf", {"mise", "asdf"}, {".tool-versions", "x/.envrc"}, {VersionManager::Mise}, {VersionManager::Asdf}},
      {"fnm takes nvmrc from nvm", {"fnm", "nvm"}, {".nvmrc"}, {VersionManager::Fnm}, {VersionManager::Nvm}},
      {"fnm via node-version claims nvmrc", {"fnm", "nvm"}, {".node-version"}, {VersionManager::Fnm}, {VersionManager::Nvm}},
      {"nvm alone", {"nvm"}, {".nvmrc"}, {VersionManager::Nvm}, {}},
      {"all unused", {"mise", "direnv", "pyenv", "rbenv"}, {"README"}, {},
       {VersionManager::Mise, VersionManager::Direnv, VersionManager::Pyenv, VersionManager::Rbenv}},
  };
  for (const auto& c : cases) {
    vornelith::testing::TempDir tools;
    vornelith::testing::TempDir proj;
    vornelith::testing::ScopedEnv env;
    env.set("PATH", tools.path().string());
    env.set("NVM_DIR", (tools.path() / "nvm").string());
    for (const auto& name : c.installed) {
      auto p = name == "nvm" ? tools.write("nvm/nvm.sh", "") : tools.write(name, "#!/bin/sh\n");
      ::chmod(p.c_str(), 0755);
    }
    for (const auto& f : c.files) proj.write(f, "x");
    auto list = detect_for_project(proj.path());
    std::vector<VersionManager> used, unused;
    for (const auto& d : list) {
      (d.has_project_config ? used : unused).push_back(d.manager);
      EXPECT_EQ(d.has_project_config, !d.config_files.empty()) << c.name;
      EXPECT_EQ(d.requires_trust, d.manager == VersionManager::Mise || d.manager == VersionManager::Direnv);
    }
    EXPECT_EQ(used, c.used) << c.name;
    EXPECT_EQ(unused, c.unused) << c.name;
  }
}

TEST_F(ToolManagerDetectionTest, ConfigFilesAreGroupedInMarkerOrder) {
  install("mise");
  write("z/.tool-versions", "node 20");
  write(".mise/config.toml", "");
  write("mise.toml", "");
  write("svc/mise.toml", "");
  const auto list = detect_for_project(project());
  const auto& mise = get(list, VersionManager::Mise);
  ASSERT_EQ(mise.config_files.size(), 4u);
  EXPECT_EQ(mise.config_files[0].filename(), "mise.toml");
  EXPECT_EQ(mise.config_files[1].filename(), "mise.toml");
  EXPECT_EQ(mise.config_files[2], project() / ".mise/config.toml");
  EXPECT_EQ(mise.config_files[3], project() / "z/.tool-versions");
}

TEST_F(ToolManagerDetectionTest, InstalledManagersAreListedInValueOrderWithTheirExecutables) {
  EXPECT_THAT(detect_for_project(project()), IsEmpty());

  for (const char* name : {"rbenv", "direnv", "mise", "volta", "pyenv", "asdf", "fnm"}) install(name);
  auto nvm_sh = write(".nvm-home/nvm.sh");  // outside HOME: only NVM_DIR finds it
  env().set("NVM_DIR", nvm_sh.parent_path().string());
  auto list = detect_for_project(project());
  EXPECT_THAT(managers(list), ElementsAre(VersionManager::Mise, VersionManager::Direnv, VersionManager::Volta,
                                          VersionManager::Fnm, VersionManager::Nvm, VersionManager::Asdf,
                                          VersionManager::Pyenv, VersionManager::Rbenv));
  EXPECT_EQ(get(list, VersionManager::Rbenv).executable_path, bin() / "rbenv");
  EXPECT_EQ(get(list, VersionManager::Nvm).executable_path, nvm_sh);
}

TEST_F(ToolManagerDetectionTest, NvmIsInstalledWhenItsScriptExistsWhateverThePath) {
  install("nvm");  // a program named nvm on PATH does not count
  EXPECT_THAT(detect_for_project(project()), IsEmpty());

  fs::create_directories(home() / ".nvm");
  std::ofstream(home() / ".nvm" / "nvm.sh") << "";
  auto list = detect_for_project(project());
  ASSERT_THAT(managers(list), ElementsAre(VersionManager::Nvm));
  EXPECT_EQ(list[0].executable_path, home() / ".nvm" / "nvm.sh");

  env().set("NVM_DIR", (home() / "nowhere").string());  // NVM_DIR wins over HOME
  EXPECT_THAT(detect_for_project(project()), IsEmpty());

  // A program that is not executable is not installed either.
  auto plain = bin() / "pyenv";
  std::ofstream(plain) << "";
  EXPECT_THAT(detect_for_project(project()), IsEmpty());
}

TEST_F(ToolManagerDetectionTest, KnownFilesDetectionClaimsLikeTheWalkButNeverCreditsVolta) {
  for (const char* name : {"mise", "volta", "asdf", "pyenv"}) install(name);
  auto list = detect_tools_with_known_files({".tool-versions", "package.json", ".python-version"});
  ASSERT_THAT(managers(list), ElementsAre(VersionManager::Mise, VersionManager::Volta, VersionManager::Asdf,
                                          VersionManager::Pyenv));
  EXPECT_TRUE(list[0].has_project_config);
  EXPECT_FALSE(list[1].has_project_config);
  EXPECT_FALSE(list[2].has_project_config);  // mise claimed .tool-versions
  EXPECT_TRUE(list[3].has_project_config);
  for (const auto& d : list) EXPECT_THAT(d.config_files, IsEmpty());

  list = detect_tools_with_known_files({"mise.toml", ".tool-versions"});
  EXPECT_FALSE(get(list, VersionManager::Asdf).has_project_config);
  list = detect_tools_with_known_files({});
  for (const auto& d : list) EXPECT_FALSE(d.has_project_config);
}

TEST_F(ToolManagerDetectionTest, JsonFormHasFourMembersInOrder) {
  install("direnv");
  write(".envrc", "use nix");
  auto json = to_json(detect_for_project(project()));
  EXPECT_EQ(json.dump(), R"([{"manager":"Direnv","executable_path":")" + (bin() / "direnv").string() +
                             R"(","has_project_config":true,"requires_trust":true}])");

  DetectedManager bad;
  bad.manager = VersionManager::Pyenv;
  bad.executable_path = "/opt/\xff/pyenv";
  try {
    to_json({bad});
    FAIL() << "an invalid path was written";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace vornelith::environment::version_manager
