#include "purge/purge.hpp"

int main(int argc, char** argv) { return vornelith::purge::run_command_line(argc, argv); }
