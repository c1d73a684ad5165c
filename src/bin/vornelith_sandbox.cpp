// vornelith-sandbox --profile <profile.json> -- <command> [args...]
// Confines itself with the profile's Landlock rules, then becomes the command. Linked statically
// (src/bin/CMakeLists.txt): nothing the loader would take from the environment runs in it.

#include <string>
#include <vector>

#include "sandbox/launcher.hpp"

int main(int argc, char** argv) {
  return vornelith::sandbox::launcher::run(std::vector<std::string>(argv, argv + argc));
}
