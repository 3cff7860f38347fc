/*
 * Answers a help or version word anywhere among the arguments first; otherwise runs the program on
 * a HostPc, prints its final screen and turns status 0 into 1 when standard output failed.
 */
#include "platform/host_main.h"

#include <cstdio>
#include <cstring>

#include "platform/host_pc.h"

namespace zvx {

int host_main(int argc, char** argv, int (*run)(Pc&, Args), const ProgramHelp& help) {
  const Args args(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  // The first of the two words decides.
  const char* asked = nullptr;
  for (const char* arg : args) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0) {
      asked = arg;
      break;
    }
  }
  // Answered before a HostPc exists, so no terminal is opened and no driver is looked for.
  if (asked != nullptr && std::strcmp(asked, "--version") == 0) {
    std::printf("%s (zvx) %s\n", help.name, ZVX_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  HostPc pc;
  if (asked != nullptr) {
    if (help.usage_text != nullptr) {
      pc.printf("%s", help.usage_text);
    } else {
      // The status of this run is dropped: only failed output makes help end with 1.
      run_program(pc, [&] { return run(pc, help.usage_args); });
    }
    pc.printf("\n%s is part of zvx %s; man %s tells more.\n", help.name, ZVX_VERSION, help.name);
    pc.standard_output().flush();
    return pc.standard_output().failed() ? 1 : 0;
  }
  int status = run_program(pc, [&] { return run(pc, args); });
  pc.print_final_screen();
  // Output that never arrived is an error of the run, not a success.
  if (pc.standard_output().failed()) {
    std::fprintf(stderr, "%s: write error on standard output\n", argc > 0 ? argv[0] : "zvx");
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace zvx
