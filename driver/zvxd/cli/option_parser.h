// zvxd's command line.
//
//   zvxd [--socket PATH] [--foreground] [--group NAME] [--trace FILE] [--log FILE]
//        [--receive-timeout MS] [--max-clients N] [--frame-timeout MS] [driver options]
//   zvxd status [--watch] [--socket PATH]
//   zvxd stop [--socket PATH]
//   zvxd monitor [--raw] [--wall-time] [--socket PATH] PORT...
//   zvxd --help | --version
// The driver options (--port, --board, --version-level) are the core's and are read by its
// ConfigParser. Every option may be joined to its value with "=", and options may come before
// the command word as well as after it.
#pragma once

#include <string>

#include "driver/zvxd/options.h"

namespace zvx::zvxd {

// False with a message in `error` when the command line is wrong.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);

// The text of `zvxd --help`.
const char* help_text();

}  // namespace zvx::zvxd
