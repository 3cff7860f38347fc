/*
 * Turns the text after an option into checked numbers and a filled ServeRfc2217. Numbers are read
 * by digits alone, so a sign, a space or an empty text is refused, and a length limit ahead of the
 * arithmetic keeps the sums from overflowing. parse_serve cuts its text at the first comma: the
 * part before it gives the address, TCP port and port number, the rest is read setting by setting,
 * and the rules between settings are checked last.
 */
#include "driver/zvxd/cli/option_values.h"

namespace zvx::zvxd {

bool parse_count(std::string_view text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t& value) {
  // Seven digits reach 9999999, enough for the 3600000 of parse_milliseconds. Leading zeros count
  // as digits, so 00000001 is refused although its value is 1.
  if (text.empty() || text.size() > 7) return false;
  value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return value >= low && value <= high;
}

bool parse_milliseconds(std::string_view text, std::uint64_t& ms) {
  return parse_count(text, 1, 3'600'000, ms);
}

bool parse_serve(std::string_view text, ServeRfc2217& serve, std::string& error) {
  // The message prefix copies the whole text here, because text is soon cut down to the part
  // before the comma.
  const std::string shown = "--serve-rfc2217 " + std::string(text) + ": ";
  const auto comma = text.find(',');
  std::string_view settings =
      comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  text = text.substr(0, comma);
  const auto eq = text.rfind('=');
  std::uint64_t port = 0;
  std::uint64_t tcp = 0;
  // Takes one to five digits, so v is at most 99999 before it is held against most: 65536 passes
  // the length test and fails the last one.
  auto number = [](std::string_view digits, std::uint64_t& v, std::uint64_t most) {
    if (digits.empty() || digits.size() > 5) return false;
    v = 0;
    for (const char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return v <= most;
  };
  if (eq == std::string_view::npos || !number(text.substr(eq + 1), port, 255)) {
    error = shown + "expected [ADDRESS:]TCPPORT=N with N a port number from 0 to 255, as 4001=0";
    return false;
  }
  const std::string_view where = text.substr(0, eq);
  // The last colon sets off the TCP port, so colons inside an address survive: [::1]:4001 splits
  // into [::1] and 4001, and the brackets come off below.
  const auto colon = where.rfind(':');
  const std::string_view tcp_text = colon == std::string_view::npos ? where : where.substr(colon + 1);
  if (!number(tcp_text, tcp, 65535)) {
    error = shown + "the TCP port is a number from 0 to 65535 (0: one the kernel picks)";
    return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view address = where.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    if (address.empty() || address.find_first_of(" \t,()") != std::string_view::npos) {
      error = shown + "the address is a host name or an IP address";
      return false;
    }
    serve.address = std::string(address);
  }
  serve.tcp_port = static_cast<unsigned>(tcp);
  serve.port = static_cast<int>(port);
  // The loop goes by the comma, not by settings being non-empty, so a trailing comma as in
  // "4001=0," still gives one empty setting, which is refused as unknown.
  bool more = comma != std::string_view::npos;
  while (more) {
    const auto next = settings.find(',');
    const std::string_view setting = settings.substr(0, next);
    more = next != std::string_view::npos;
    settings = more ? settings.substr(next + 1) : std::string_view{};
    const auto eq_at = setting.find('=');
    const std::string_view word = setting.substr(0, eq_at);
    const std::string_view value =
        eq_at == std::string_view::npos ? std::string_view{} : setting.substr(eq_at + 1);
    // Null for other words. A bare cert without "=" has a target here but still ends as an unknown
    // setting.
    std::string* file = word == "ca"     ? &serve.tls.ca
                        : word == "cert" ? &serve.tls.cert
                        : word == "key"  ? &serve.tls.key
                                         : nullptr;
    if (setting == "tls") {
      serve.tls.on = true;
    } else if (file != nullptr && eq_at != std::string_view::npos) {
      if (value.empty()) {
        error = shown + std::string(word) + "= names a file";
        return false;
      }
      *file = std::string(value);
    } else if (word == "clients" && eq_at != std::string_view::npos) {
      std::uint64_t k = 0;
      if (!parse_count(value, 1, most_served_clients, k)) {
        error = shown + "clients= takes how many clients at once, 1 to " +
                std::to_string(most_served_clients);
        return false;
      }
      serve.clients = static_cast<std::size_t>(k);
    } else {
      error = shown + "unknown setting \"" + std::string(setting) +
              "\" (tls, cert=FILE, key=FILE, ca=FILE or clients=K)";
      return false;
    }
  }
  // Checked after the loop, so the order of settings is free: cert=a,key=b,tls passes.
  if (!serve.tls.on && (!serve.tls.ca.empty() || !serve.tls.cert.empty() ||
                        !serve.tls.key.empty())) {
    error = shown + "cert=, key= and ca= are for a TLS port: add tls";
    return false;
  }
  if (serve.tls.on && (serve.tls.cert.empty() || serve.tls.key.empty())) {
    error = shown + "a TLS port needs its certificate and key: cert=FILE,key=FILE";
    return false;
  }
  return true;
}

}  // namespace zvx::zvxd
