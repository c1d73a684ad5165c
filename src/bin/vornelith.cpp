#include "app/run.hpp"
#include "sandbox/launcher_setup.hpp"

namespace vornelith::bin {
extern const char kLauncherSha256[];  // generated from the launcher this build made
}

int main(int argc, char** argv) {
  vornelith::sandbox::setup::set_build_launcher_sha256(vornelith::bin::kLauncherSha256);
  return vornelith::app::run(argc, argv);
}
