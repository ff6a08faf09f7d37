#pragma once

namespace quelmaris::cli {

// The program: runs the command named by argv[1] and returns the exit status (0 on success,
// 2 for an unknown command). Commands that fail end the process through fatal (status 1).
int Main(int argc, char** argv);

}  // namespace quelmaris::cli
