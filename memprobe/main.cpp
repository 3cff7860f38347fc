#include "memprobe/memprobe.h"
#include "platform/host_pc.h"

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::memprobe::run);
}
