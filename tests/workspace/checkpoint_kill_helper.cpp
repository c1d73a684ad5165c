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

// Killed from outside at a random moment, which may fall in the leak check of a sanitized build's
// exit: cut short, that check leaves a report of its own part-way. The code this runs is
// leak-checked in the test programs themselves.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }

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
