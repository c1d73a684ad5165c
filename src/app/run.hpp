#pragma once
// Start-up of the application program.

namespace vornelith::app {

// Initialises the application and runs it; returns the process exit code.
int run(int argc, char** argv);

}  // namespace vornelith::app
