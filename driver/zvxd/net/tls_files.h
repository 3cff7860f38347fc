// What a network port's TLS takes from its files, and what it checks of the peer: the files
// checked once at start (each readable, a private key readable by nobody but its owner, as
// ssh asks of its keys), gensio's ssl layer's settings made from them, and the name the
// server's certificate must carry. A key's contents are never read here, nor logged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/core/config.h"

struct gensio;

namespace zvx::zvxd {

// A gensio layer's settings as gensio_filter_alloc and gensio_filter_acc_alloc take them: a
// list of words ending in nullptr, each word a setting of its own, so a file's name needs no
// quoting whatever it holds.
struct LayerSettings {
  explicit LayerSettings(std::vector<std::string> words) : text(std::move(words)) {
    for (const std::string& w : text) pointers.push_back(w.c_str());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> text;
  std::vector<const char*> pointers;
};

// Whether the files `tls` names can serve it: each readable, the authority's and the
// certificate PEM certificates, the key a PEM private key without a passphrase, readable by
// its owner alone, and the certificate's own; false with a sentence in `error` (naming the
// file, never what is in it).
bool check_tls_files(const driver::TlsFiles& tls, std::string& error);

// gensio's ssl settings for `tls` ("CA=...", "cert=...", "key=..."; with a CA on a server,
// "clientauth" too); a client without ca= uses the system's store.
std::vector<std::string> ssl_settings(const driver::TlsFiles& tls, bool server);

// Whether the certificate the peer of `io` presented is for `host`: a host name against its
// DNS entries (its common name when it has none), an address against its IP entries; `names`
// gets what it names (printable, cut short), for the log.
bool certificate_names_host(gensio* io, const std::string& host, std::string& names);

// Whether the ssl layer under `io` took the peer's certificate as valid (signed by the
// authority it was given, in date). gensio may complete the handshake of a client whose peer's
// certificate failed its check and only mark the connection unauthenticated; so every
// connection over TLS asks this before it is used.
bool peer_authenticated(gensio* io);

// Whether `address` is one only this machine reaches (127.0.0.0/8, ::1, localhost).
bool loopback_address(const std::string& address);

}  // namespace zvx::zvxd
