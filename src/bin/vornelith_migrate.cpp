// vornelith-migrate: converts sessions of the older storage model into the session store.
#include "migrate/tool.hpp"

int main(int argc, char** argv) { return vornelith::migrate::run_command_line(argc, argv); }
