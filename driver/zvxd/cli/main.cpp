/*
 * Passes the arguments on and exits with the status returned.
 */
#include "driver/zvxd/cli/zvxd.h"

int main(int argc, char** argv) { return zvx::zvxd::main(argc, argv); }
