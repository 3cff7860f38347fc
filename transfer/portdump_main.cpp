#include <csignal>

#include "platform/host_main.h"
#include "transfer/portdump.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) is an error of the write, reported as a full disk is
  // ("Cannot write to ..."), not a silent death by SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  return zvx::host_main(argc, argv, zvx::portdump::run, {"portdump"});
}
