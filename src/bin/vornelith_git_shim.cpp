// vornelith-git-shim: installed as `git` first on every agent's PATH.
#include "git_shim/shim.hpp"

int main(int argc, char** argv) { return vornelith::git_shim::run(argc, argv); }
