#include "platform/host_main.h"
#include "transfer/portdump.h"

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::portdump::run, {"portdump"});
}
