// Running a program in-process on the test PC, as its tests do again and again.
#pragma once

#include <string>
#include <vector>

#include "platform/test_pc.h"

namespace zvx {

struct RunResult {
  int status;
  std::string output;  // what this run printed, after whatever earlier runs on the PC printed
};

inline RunResult run_on(TestPc& pc, int (*run)(Pc&, Args), std::vector<const char*> args) {
  const std::size_t from = pc.output().size();
  const int status = run_program(pc, [&] { return run(pc, Args(args.data(), args.size())); });
  return RunResult{status, pc.output().substr(from)};
}

}  // namespace zvx
