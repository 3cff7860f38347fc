// The host's way to the resident port driver (zvxd).
//
// HostPc raises INT 14H through a DriverLink and attaches it to its memory map, where it
// answers for the driver's memory (data-waiting flags, read-only) and the board's RAM window.
// `connect_port_driver` finds the driver by the socket path below; with no driver running it
// gives nullptr, and HostPc then answers every call as a driver that serves no port.
#pragma once

#include <memory>
#include <string>

#include "platform/pc.h"
#include "wire/wire.h"

namespace zvx {

class DriverLink : public BusDevice {
 public:
  // Serves one INT 14H call. Buffers the service reads or writes are reached through the
  // Pc's memory map (copy_from_far / copy_to_far). False when the driver could not be reached;
  // `out` and `seg` are then left as they came in.
  virtual bool call(Pc& pc, const Regs& in, Regs& out, SegRegs& seg) = 0;
};

// nullptr when no driver answers at driver_socket_path().
std::unique_ptr<DriverLink> connect_port_driver();

}  // namespace zvx
