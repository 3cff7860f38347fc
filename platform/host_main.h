// The body of every program's main.
#pragma once

#include "platform/pc.h"

namespace zvx {

// What `--help` and `--version` print for a program. `--help` runs the program with
// `usage_args`, the arguments that make it print its own usage text (none for a program that
// prints it when it has no arguments), or prints `usage_text` for a program that has none.
struct ProgramHelp {
  const char* name;
  Args usage_args{};
  const char* usage_text = nullptr;
};

// Builds a HostPc and runs `run` on the arguments. An argument "--help" or "--version" is
// answered first (status 0), and the program's own arguments are not read then; no program
// takes those words.
int host_main(int argc, char** argv, int (*run)(Pc&, Args), const ProgramHelp& help);

}  // namespace zvx
