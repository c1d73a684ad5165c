#pragma once
// A stand-in program on PATH that notes the arguments of each run, for code that shells out to a
// tool (a version manager, say) and whose effect is only what it asked the tool to do.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vornelith::testing {

class RecordingProgram {
 public:
  // `name` in `dir`/bin, which comes first on PATH for the object's life; only /usr/bin and /bin
  // follow it, so no program of the machine's own stands in for another fake.
  RecordingProgram(const std::filesystem::path& dir, const std::string& name)
      : log_(dir / (name + "-calls")) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / name) << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\n";
    ::chmod((bin / name).c_str(), 0755);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }

  // Each run's arguments joined by spaces, one entry per run, oldest first.
  std::vector<std::string> runs() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_;
  ScopedEnv env_;
};

}  // namespace vornelith::testing
