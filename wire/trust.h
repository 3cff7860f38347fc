// What a client checks before it trusts what answers at the driver's socket, so that another
// local user cannot stand in for zvxd, and what zvxd promises in return:
//   - the folder of the default socket path ($XDG_RUNTIME_DIR/zvx, /tmp/zvx-<uid>) must be a
//     folder (not a symbolic link) of the user's own that nobody else may write to; a path
//     named by ZVX_DRIVER or --socket is the user's choice (a shared --group socket, say) and
//     is not checked;
//   - the memories handed over at hello (the driver memory, the board memory, the client's
//     channels) must carry the seals zvxd puts on them, so that none can be shrunk under a
//     mapping (a fault on the next touch) nor the driver memory written by a client; memory
//     without them is refused and never mapped;
//   - a request the driver answers at once gets its answer within answer_timeout_ms; the
//     services that wait by design (waits_by_design) have their own bound in the driver.
#pragma once

#include <cstdint>
#include <string>

namespace zvx::wire {

// The seals of the memories (F_SEAL_* of fcntl): zvxd adds them, a client requires them.
int driver_memory_seals();
int board_memory_seals();
int channel_memory_seals();

// Empty when the descriptor's memory carries every seal in `seals`; else why not ("lacks ...").
std::string check_seals(int fd, int seals);

// Empty when the socket path's folder may be trusted (or the path is the user's own choice,
// ZVX_DRIVER); else a line saying why no connection is made.
std::string check_default_socket_folder(const std::string& socket_path);

// How long a client waits for the answer of a request that does not wait by design:
// ZVX_ANSWER_TIMEOUT_MS when set (tests make it short), else 10 seconds.
int answer_timeout_ms();
// Makes every read of `socket` wait at most answer_timeout_ms (`bounded`) or as long as it
// takes; a read past the deadline fails with EAGAIN.
void set_answer_deadline(int socket, bool bounded);

// Whether a service may take its time by design (01h for room, 02h and 0Fh for characters,
// 07h for the break), so that no answer deadline applies to it.
bool waits_by_design(std::uint8_t service);

}  // namespace zvx::wire
