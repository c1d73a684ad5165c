// vornelith-sandbox --profile <profile.json> -- <command> [args...]
// Confines itself with the profile's Landlock rules, then becomes the command.

#include <string>
#include <vector>

#include "sandbox/launcher.hpp"

// Read by the leak checker of the sanitizer builds only: its check at exit stops this program's
// threads through /proc, which is the sandbox's own once the namespaces are made, and fails.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  return vornelith::sandbox::launcher::run(std::vector<std::string>(argv, argv + argc));
}
