// A test program for the checkpoint kill test: makes one checkpoint of a session's store
// worktree with the application's checkpoint code, and is killed from outside part-way. Writes
// the new checkpoint's id to the report file when it succeeds, the failure to standard error
// otherwise.
//
//   workspace_checkpoint_kill_helper <worktree> <session id> <title> <report file>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "workspace/checkpoints.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: workspace_checkpoint_kill_helper <worktree> <session id> <title> <report file>\n";
    return 2;
  }
  try {
    auto row = vornelith::workspace::ruzorivuv_create_checkpoint(argv[1], argv[2], argv[3], std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt);
    std::ofstream(argv[4]) << row.id;
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
