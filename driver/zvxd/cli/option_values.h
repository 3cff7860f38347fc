// The values zvxd's options take, each read in one place: whole numbers in a range, times in
// milliseconds, and a served port's [ADDRESS:]TCPPORT=N[,SETTING]... Each is false (with a
// message in `error` where it says so) on a value it does not take, and leaves nothing half set
// that a caller would use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/zvxd/options.h"

namespace zvx::zvxd {

// A whole number from `low` to `high` (at most seven digits).
bool parse_count(std::string_view text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t& value);
// A whole number of milliseconds, 1 to an hour.
bool parse_milliseconds(std::string_view text, std::uint64_t& ms);
// [ADDRESS:]TCPPORT=N[,SETTING]...; false with a message in `error`. The settings: tls,
// cert=FILE, key=FILE, ca=FILE and clients=K.
bool parse_serve(std::string_view text, ServeRfc2217& serve, std::string& error);

}  // namespace zvx::zvxd
