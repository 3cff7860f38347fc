#include "platform/host_main.h"
#include "svcmenu/svcmenu.h"

namespace {

// svcmenu reads no arguments and has no usage text of its own.
constexpr const char* usage_text =
    "Usage: svcmenu\n"
    "svcmenu lists the board's ports, then shows a menu of every INT 14H port service.\n"
    "Pick a letter, give a port number and the service's values; it makes that one call\n"
    "and shows the result with every status bit named. Q, or the end of input, quits.\n";

}  // namespace

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::svcmenu::run, {"svcmenu", {}, usage_text});
}
