#include "platform/driver_link.h"

#include <cstdlib>
#include <unistd.h>

namespace zvx {

std::string driver_socket_path() {
  if (const char* p = std::getenv("ZVX_DRIVER"); p != nullptr && *p != '\0') return p;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    return std::string(r) + "/zvx/driver.sock";
  }
  return "/tmp/zvx-" + std::to_string(::getuid()) + "/driver.sock";
}

// Replaced by the client of zvxd once the daemon exists.
std::unique_ptr<DriverLink> connect_port_driver() { return nullptr; }

}  // namespace zvx
