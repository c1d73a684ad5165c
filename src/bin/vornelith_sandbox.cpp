// vornelith-sandbox --profile <profile.json> -- <command> [args...]
// Confines itself with the profile's Landlock rules, then becomes the command.

#include <string>
#include <vector>

#include "sandbox/launcher.hpp"

int main(int argc, char** argv) {
  return vornelith::sandbox::launcher::run(std::vector<std::string>(argv, argv + argc));
}
