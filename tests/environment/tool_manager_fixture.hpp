#pragma once
// A project directory, a directory of fake manager programs that is the whole PATH, a directory
// for what they note (off PATH, outside the project) and a hermetic HOME. Fake programs are shell
// scripts written by the tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vornelith::environment::version_manager::testing {

namespace fs = std::filesystem;

class ToolManagerTest : public ::testing::Test {
 protected:
  ToolManagerTest() {
    env_.set("PATH", bin_.path().string());
    for (const char* var : {"NVM_DIR", "ASDF_DATA_DIR", "ASDF_DIR", "VOLTA_HOME", "PYENV_ROOT", "RBENV_ROOT"})
      env_.set(var, std::nullopt);
  }

  // A fake program named `name` on PATH running `body` under /bin/sh.
  fs::path install(const std::string& name, const std::string& body = "exit 0") {
    auto p = bin_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path write(const std::string& rel, const std::string& content = "") { return project_.write(rel, content); }
  fs::path dir(const std::string& rel) {
    fs::create_directories(project_.path() / rel);
    return project_.path() / rel;
  }
  const fs::path& project() const { return project_.path(); }
  const fs::path& home() const { return home_.home(); }
  const fs::path& bin() const { return bin_.path(); }
  const fs::path& notes() const { return notes_.path(); }
  vornelith::testing::ScopedEnv& env() { return env_; }

 private:
  vornelith::testing::HermeticHome home_;
  vornelith::testing::TempDir project_;
  vornelith::testing::TempDir bin_;
  vornelith::testing::TempDir notes_;
  vornelith::testing::ScopedEnv env_;
};

}  // namespace vornelith::environment::version_manager::testing
