// `zvxd status`'s text, made from the figures the driver answers `info` with (wire/status.h).
// `zvxd status --watch` shows the same text with each port's rates after its lines.
#pragma once

#include <map>
#include <string>

#include "wire/status.h"

namespace zvx::zvxd {

// The board's part of it: the version level, the board and the ports.
std::string board_text(const wire::Status& status,
                       const std::map<int, std::string>& after_lines = {});
// The text of `status`; `after_lines` adds to the lines line of the ports it names.
std::string status_text(const wire::Status& status,
                        const std::map<int, std::string>& after_lines = {});

}  // namespace zvx::zvxd
