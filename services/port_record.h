// The port record of service 12h: one table of its 56 bytes, field by field.
//
// A field's offset is the sum of the widths before it, so the driver that fills the record,
// portopt that changes and dumps it, and the tests that read it cannot disagree on where a
// field lies. Two-byte fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/port_services.h"

namespace zvx::port_record {

struct Field {
  std::uint8_t width;  // bytes: 1, or 2 little-endian
  std::string_view name;
};

// In the record's order, as portopt's dump prints them.
inline constexpr std::array<Field, 47> fields{{
    {1, "device"},      {2, "options"},     {1, "page"},       {1, "type"},
    {1, "break"},       {1, "escape"},      {1, "rubout"},     {1, "cancel"},
    {1, "eot"},         {1, "up"},          {1, "right"},      {1, "down"},
    {1, "left"},        {1, "home"},        {1, "clear"},      {1, "function"},
    {1, "insert"},      {1, "delete"},      {1, "row"},        {1, "col"},
    {2, "baud"},        {1, "parity"},      {1, "stop_bits"},  {1, "data_bits"},
    {2, "tty_options"}, {2, "in"},          {2, "out"},        {2, "mdm_port_status"},
    {2, "out_xon_xoff"}, {2, "in_xon_xoff"}, {1, "line_status"}, {2, "count"},
    {1, "inb1"},        {1, "num_in"},      {1, "outb1"},      {1, "num_out"},
    {1, "misc"},        {1, "res[0]"},      {1, "res[1]"},     {1, "res[2]"},
    {1, "res[3]"},      {1, "res[4]"},      {1, "res[5]"},     {1, "res[6]"},
    {1, "res[7]"},      {1, "res[8]"},      {1, "res[9]"},
}};

// The offset of the field called `name`; a name that is no field does not compile.
consteval std::size_t offset_of(std::string_view name) {
  std::size_t at = 0;
  for (const Field& f : fields) {
    if (f.name == name) return at;
    at += f.width;
  }
  throw "no field of the port record has this name";
}

consteval std::size_t table_size() {
  std::size_t total = 0;
  for (const Field& f : fields) total += f.width;
  return total;
}
static_assert(table_size() == size, "the field table must cover the 56-byte record");

// The offsets of the fields that the driver, the programs and the tests read or write.
namespace offset {
inline constexpr std::size_t device = offset_of("device");
inline constexpr std::size_t options = offset_of("options");  // u16
inline constexpr std::size_t break_char = offset_of("break");
inline constexpr std::size_t escape = offset_of("escape");  // len
inline constexpr std::size_t rubout = offset_of("rubout");
inline constexpr std::size_t cancel = offset_of("cancel");
inline constexpr std::size_t eot = offset_of("eot");
inline constexpr std::size_t up = offset_of("up");  // eot1
inline constexpr std::size_t right = offset_of("right");
inline constexpr std::size_t down = offset_of("down");  // eot2
inline constexpr std::size_t left = offset_of("left");
inline constexpr std::size_t home = offset_of("home");
inline constexpr std::size_t clear = offset_of("clear");
inline constexpr std::size_t function = offset_of("function");
inline constexpr std::size_t insert = offset_of("insert");
inline constexpr std::size_t del = offset_of("delete");
inline constexpr std::size_t row = offset_of("row");
inline constexpr std::size_t col = offset_of("col");
inline constexpr std::size_t baud = offset_of("baud");  // u16: the rate as a divisor of 115200
inline constexpr std::size_t parity = offset_of("parity");
inline constexpr std::size_t stop_bits = offset_of("stop_bits");
inline constexpr std::size_t data_bits = offset_of("data_bits");
inline constexpr std::size_t tty_options = offset_of("tty_options");  // u16
inline constexpr std::size_t in = offset_of("in");    // u16: characters in the input queue
inline constexpr std::size_t out = offset_of("out");  // u16: characters in the output queue
inline constexpr std::size_t mdm_port_status = offset_of("mdm_port_status");  // u16: status word
inline constexpr std::size_t out_xon_xoff = offset_of("out_xon_xoff");  // u16: 1 while held
inline constexpr std::size_t in_xon_xoff = offset_of("in_xon_xoff");    // u16: 1 while holding
inline constexpr std::size_t line_status = offset_of("line_status");
inline constexpr std::size_t count = offset_of("count");  // u16: characters received, mod 65536
inline constexpr std::size_t inb1 = offset_of("inb1");
inline constexpr std::size_t num_in = offset_of("num_in");
inline constexpr std::size_t outb1 = offset_of("outb1");
inline constexpr std::size_t num_out = offset_of("num_out");
inline constexpr std::size_t misc = offset_of("misc");  // the protocol code
}  // namespace offset

// Where the fields have always been, so a change of the table that moves one fails here.
static_assert(offset::escape == 6 && offset::eot == 9 && offset::up == 10 && offset::down == 12);
static_assert(offset::baud == 21 && offset::tty_options == 26 && offset::mdm_port_status == 32);
static_assert(offset::count == 39 && offset::inb1 == 41 && offset::num_in == 42);
static_assert(offset::outb1 == 43 && offset::num_out == 44 && offset::misc == 45);

}  // namespace zvx::port_record
