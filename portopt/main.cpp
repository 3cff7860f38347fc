/*
 * Hands the command line and zvx::portopt::run to host_main.
 */
#include "platform/host_main.h"
#include "portopt/portopt.h"

int main(int argc, char** argv) { return zvx::host_main(argc, argv, zvx::portopt::run, {"portopt"}); }
