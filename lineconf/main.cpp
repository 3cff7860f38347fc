/*
 * Hands the lineconf run and its program name to host_main.
 */
#include "lineconf/lineconf.h"
#include "platform/host_main.h"

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::lineconf::run, {"lineconf"});
}
