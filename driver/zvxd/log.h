// Where the driver's messages go (a client refused, the event loop failing, a connection
// closed for a bad frame): standard error while zvxd runs in the foreground, syslog once it
// has detached (its standard error is /dev/null then; the journal keeps what syslog gets),
// or a file named with --log, one line each with the time.
//
// The destination is one per process, as syslog's own is, so it is kept here rather than
// handed to every part of the daemon that may have something to say.
#pragma once

#include <string>

namespace zvx::zvxd::log {

// Messages from now on go to standard error (the start).
void to_standard_error();
// From now on to syslog, as "zvxd[pid]".
void to_syslog();
// Opens `path` for appending; false with a message in `error` when it cannot be opened. The
// messages go there from then on.
bool to_file(const std::string& path, std::string& error);
// Whether messages go to a file.
bool to_a_file();

// One message, without a line end.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvx::zvxd::log
