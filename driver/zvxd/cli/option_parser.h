// zvxd's command line.
//
//   zvxd [--socket PATH] [--foreground] [--group NAME] [--trace FILE] [--log FILE]
//        [--receive-timeout MS] [--max-clients N] [--frame-timeout MS] [driver options]
//   zvxd status [--watch] [--socket PATH]
//   zvxd stop [--socket PATH]
//   zvxd monitor [--raw] [--wall-time] [--socket PATH] PORT...
//   zvxd check [--config FILE] [options]
//   zvxd reload [--config FILE] [--socket PATH]
//   zvxd --help | --version
// The driver options (--port, --board, --version-level) are the core's and are read by its
// ConfigParser. Every option may be joined to its value with "=", and options may come before
// the command word as well as after it.
#pragma once

#include <string>

#include "driver/zvxd/cli/config_file.h"
#include "driver/zvxd/options.h"

namespace zvx::zvxd {

// The options come from the configuration file (--config FILE, else options.default_config
// when that exists; config_file.h) and then the command line, which adds to it and overrides
// it. False with a message in `error` when either is wrong; one about the file starts with
// "FILE:LINE: ".
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);
// The same with the configuration files had through `load` (config_file.h).
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error,
                   const ConfigLoader& load);

// The text of `zvxd --help` (help_text.cpp), and its list of options, made from the one table
// of options.
const char* help_text();
std::string options_help();

}  // namespace zvx::zvxd
