// What the server's files share about the event loop: the epoll tags and its small helpers.
#pragma once

#include <cstdint>
#include <string>

namespace zvx::zvxd {

// Epoll tags for the two descriptors that are not clients (clients are tagged by fd >= 0).
inline constexpr std::uint64_t tag_listener = ~std::uint64_t{0};
inline constexpr std::uint64_t tag_signals = ~std::uint64_t{1};
// Links to a pseudo-terminal or a device are tagged from here up, by their index.
inline constexpr std::uint64_t tag_first_link = std::uint64_t{1} << 62;

bool add_to_epoll(int epoll, int fd, std::uint32_t events, std::uint64_t tag);
// strerror(errno) as a string.
std::string errno_text();

}  // namespace zvx::zvxd
