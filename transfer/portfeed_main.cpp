#include "platform/host_main.h"
#include "transfer/portfeed.h"

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::portfeed::run, {"portfeed"});
}
