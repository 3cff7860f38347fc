// zvxd's configuration file: the command line's options, one a line, without their "--".
//
//   # the lab's board
//   port 0-7=loop
//   port 10=tty:/dev/ttyUSB0,baud=57600
//   serve-rfc2217 4000=10
//   include /etc/zvx/ports.d/far.conf
//
// A line holds a name and, for the options that take one, its value: the rest of the line
// after the blanks that follow the name, with the blanks at its end taken off (so a path may
// hold blanks). A word that starts with "#" begins a comment to the end of the line; blank
// lines are skipped. `include FILE` reads FILE there, a path relative to the including file's
// folder unless it starts with "/"; nothing in it is expanded. Which names there are and what
// their values mean is the option table's (option_parser.cpp); this reader only splits lines.
//
// What it refuses, each with the file and line: a file that is not a regular file, one
// another user owns (root's files are taken), one anybody may write to, a file larger than
// max_config_bytes, a line longer than max_config_line, includes deeper than
// max_config_depth, an include of a file already being read (a loop), more than
// max_config_words lines of options and includes in all (so a file read many times over is
// read a bounded number of times), and any byte that is no printable character or
// blank. The files are read as the user zvxd runs as.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zvx::zvxd {

inline constexpr std::size_t max_config_bytes = 1 << 20;
inline constexpr std::size_t max_config_line = 4096;
inline constexpr std::size_t max_config_depth = 8;
inline constexpr std::size_t max_config_words = 4096;

// One option from a file: its name as the command line spells it ("--port"), its value, and
// where it stands ("FILE:LINE").
struct ConfigWord {
  std::string name;
  std::string value;
  std::string where;
};

// How a file's bytes are had: true with its text and an identity that tells two names of the
// same file apart (device and inode); false with a sentence in `error`.
struct ConfigText {
  std::string text;
  std::string identity;
};
using ConfigLoader =
    std::function<bool(const std::string& path, ConfigText& loaded, std::string& error)>;

// Reads the file at `path` from disk (the checks above) and its includes.
bool read_config_file(const std::string& path, std::vector<ConfigWord>& words,
                      std::string& error);
// The same with the files had through `load` (the fuzz target's files in memory).
bool read_config(const std::string& path, const ConfigLoader& load,
                 std::vector<ConfigWord>& words, std::string& error);

// The loader read_config_file uses: the file opened as this user, its kind, owner and mode
// checked on the open descriptor, at most max_config_bytes read.
bool load_config_from_disk(const std::string& path, ConfigText& loaded, std::string& error);

// The file zvxd reads without --config: for root /etc/zvx/zvxd.conf, for another user
// $XDG_CONFIG_HOME/zvx/zvxd.conf, else ~/.config/zvx/zvxd.conf (HOME, else the password
// entry's folder). Empty when none can be named.
std::string default_config_path();

}  // namespace zvx::zvxd
