#include "platform/host_pc.h"
#include "svcmenu/svcmenu.h"

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::svcmenu::run);
}
