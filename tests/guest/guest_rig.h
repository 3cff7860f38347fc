// A small virtual machine that runs the suite on the kernel's real serial drivers.
//
// How it works. The rig builds an initramfs (make_initramfs: busybox, the built programs
// with their shared libraries, the USB serial modules, cases.sh) and boots the machine's own
// Debian kernel in QEMU once: its console (ttyS0) on QEMU's standard input and output, a
// 16550A as ttyS1 whose far end is a telnet socket of the rig's (so it can send a break),
// an FT232 on an xHCI bus as ttyUSB0 whose far end is another socket of the rig's, and QEMU's
// monitor on a third, through which the adapter is pulled out and put back. The guest's
// script says what it found in "@@" lines on the console and asks the rig for what only the
// host can do ("@@ host ACTION"); the rig does it and answers with a line on the console.
// KVM is used when /dev/kvm opens and the guest comes up with it in time; else QEMU's own
// emulation (TCG), which boots in seconds too. Everything runs under one overall deadline;
// the machine, the sockets and the temporary folder are gone when the run returns.
#pragma once

#include <map>
#include <string>

namespace zvx::guest {

struct GuestRun {
  // Empty when the guest ran; else why it could not (no QEMU, no kernel): the tests skip.
  std::string skipped;
  // Empty when the run went to its end; else what went wrong (the tests fail).
  std::string failure;
  std::string accelerator;  // "kvm" or "tcg"
  double boot_seconds = 0;  // from QEMU's start to the script's first line
  double case_seconds = 0;  // from there to the script's end
  std::map<std::string, std::string> results;  // @@ result KEY VALUE
  std::map<std::string, std::string> blobs;    // @@ blob NAME, decoded
  std::map<std::string, double> times;         // @@ time NAME SECONDS
  std::string console;                         // everything the console showed
  // The FTDI's far end as the rig saw it: what it wrote in the exchange, what had come from
  // the adapter when the exchange was over, and everything that came.
  std::string usb_sent;
  std::string usb_exchanged;
  std::string usb_received;
};

// Boots the guest the first time it is called and returns that run ever after.
const GuestRun& guest_run();

// SHA-256 of `bytes` as lowercase hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace zvx::guest
