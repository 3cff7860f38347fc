#include "driver/zvxd/net/tls_files.h"

#include <gensio/gensio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace zvx::zvxd {

namespace {

// A regular file this process can read; false with a sentence in `error`.
bool readable_file(const std::string& what, const std::string& path, struct stat& st,
                   std::string& error) {
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
    error = what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = what + " " + path + " is not a file";
    return false;
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A certificate's name against a host: equal without regard to case, or a leading "*."
// standing for one whole label (never for an IP address).
bool name_matches(const std::string& name, const std::string& host) {
  const std::string n = lower(name);
  const std::string h = lower(host);
  if (n == h) return true;
  if (n.size() > 2 && n.compare(0, 2, "*.") == 0) {
    const auto dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.substr(dot) == n.substr(1) &&
           h.find_first_not_of("0123456789.") != std::string::npos;
  }
  return false;
}

// The values of one kind of entry in the peer's certificate ("CN", "subjectAltName"), by
// gensio's "<index>,<name>,<value>" answers.
std::vector<std::string> certificate_entries(gensio* io, const char* kind) {
  std::vector<std::string> values;
  std::string index = "-1";
  for (int n = 0; n < 64; ++n) {
    char data[1024];
    const std::string ask = index + "," + kind;
    std::snprintf(data, sizeof data, "%s", ask.c_str());
    gensiods len = sizeof data;
    if (gensio_control(io, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_CONTROL_GET_PEER_CERT_NAME,
                       data, &len) != 0) {
      break;
    }
    const std::string answer(data, std::min<std::size_t>(len, sizeof data - 1));
    const auto first = answer.find(',');
    const auto second = first == std::string::npos ? first : answer.find(',', first + 1);
    if (second == std::string::npos) break;
    const std::string next = answer.substr(0, first);
    if (next == index) break;
    index = next;
    values.push_back(answer.substr(second + 1));
  }
  return values;
}

}  // namespace

bool check_tls_files(const driver::TlsFiles& tls, std::string& error) {
  if (!tls.on) return true;
  struct stat st {};
  if (!tls.ca.empty() && !readable_file("the certificate authority", tls.ca, st, error)) {
    return false;
  }
  if (!tls.cert.empty() && !readable_file("the certificate", tls.cert, st, error)) return false;
  if (!tls.key.empty()) {
    if (!readable_file("the key", tls.key, st, error)) return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      error = "the key " + tls.key + " is open to other users (mode " + mode +
              "); a private key is refused unless only its owner can read it: chmod 600 " +
              tls.key;
      return false;
    }
  }
  return true;
}

std::vector<std::string> ssl_settings(const driver::TlsFiles& tls, bool server) {
  std::vector<std::string> s;
  if (!tls.ca.empty()) s.push_back("CA=" + tls.ca);
  if (!tls.cert.empty()) s.push_back("cert=" + tls.cert);
  if (!tls.key.empty()) s.push_back("key=" + tls.key);
  if (server && !tls.ca.empty()) s.emplace_back("clientauth");
  return s;
}

bool certificate_names_host(gensio* io, const std::string& host, std::string& names) {
  names.clear();
  const bool ip = host.find_first_not_of("0123456789.") == std::string::npos ||
                  host.find(':') != std::string::npos;
  // subjectAltName entries come as "DNS:name" or "IP Address:1.2.3.4", one or several per
  // entry, separated by ", ".
  bool any_alt = false;
  for (const std::string& entry : certificate_entries(io, "subjectAltName")) {
    std::size_t at = 0;
    while (at <= entry.size()) {
      auto end = entry.find(", ", at);
      if (end == std::string::npos) end = entry.size();
      const std::string part = entry.substr(at, end - at);
      at = end + 2;
      const auto colon = part.find(':');
      if (colon == std::string::npos) continue;
      const std::string type = part.substr(0, colon);
      const std::string value = part.substr(colon + 1);
      if (type == "DNS" || type == "IP Address") {
        any_alt = true;
        if (!names.empty()) names += ", ";
        names += value;
        if ((type == "DNS" && !ip && name_matches(value, host)) ||
            (type == "IP Address" && ip && lower(value) == lower(host))) {
          return true;
        }
      }
    }
  }
  if (any_alt) return false;
  for (const std::string& cn : certificate_entries(io, "CN")) {
    if (!names.empty()) names += ", ";
    names += cn;
    if (name_matches(cn, host)) return true;
  }
  if (names.empty()) names = "no name";
  return false;
}

bool peer_authenticated(gensio* io) {
  for (unsigned depth = 0; depth < 8; ++depth) {
    gensio* layer = gensio_get_child(io, depth);
    if (layer == nullptr) break;
    const char* type = gensio_get_type(layer, 0);
    if (type != nullptr && std::strcmp(type, "ssl") == 0) return gensio_is_authenticated(layer);
  }
  return false;
}

bool loopback_address(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace zvx::zvxd
