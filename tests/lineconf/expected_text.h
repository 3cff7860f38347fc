// The texts lineconf prints, as its tests expect them: the usage and the status report.
#pragma once

#include <string>

namespace zvx::lineconf_text {

inline const std::string usage =
    "[V1.01]"
    "\nlineconf COMn[:]baud[,parity[,databits[,stopbits[,protocol]]]]\n"
    "Where protocol can be:\n- N = none\n"
    "- X[,nn[,mm]] = Xon/Xoff nn = Onkey mm = Offkey\n"
    "  Onkey default = 11h and Offkey default = 13h\n"
    "- C = CTS/RTS\n- P = Xon/Xoff for PCTERM\n";

inline std::string report(int n, const std::string& baud, const std::string& parity, int data,
                          int stop) {
  return "Status of device COM" + std::to_string(n) +
         ":\n---------------------\n\nBaud\t\t= " + baud + "\nParity\t\t= " + parity +
         "\nData Bits\t= " + std::to_string(data) + "\nStop bits\t= " + std::to_string(stop) + "\n";
}

}  // namespace zvx::lineconf_text
