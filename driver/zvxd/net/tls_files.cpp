#include "driver/zvxd/net/tls_files.h"

#include <arpa/inet.h>
#include <gensio/gensio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// No passphrase is asked for: zvxd runs without a terminal, and a key that needs one is refused.
int no_passphrase(char*, int, int, void*) {
  return 0;
}

// The first certificate in a PEM file, or nullptr.
X509* read_certificate(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, no_passphrase, nullptr);
  std::fclose(f);
  return cert;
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
  // What gensio would find out only at each handshake, found out now: each file holds what it
  // should, and the key is the certificate's. Nothing read here is kept or said.
  bool ok = true;
  if (!tls.ca.empty()) {
    X509* ca = read_certificate(tls.ca);
    if (ca == nullptr) {
      error = "the certificate authority " + tls.ca + " holds no PEM certificate";
      ok = false;
    }
    X509_free(ca);
  }
  X509* cert = ok && !tls.cert.empty() ? read_certificate(tls.cert) : nullptr;
  if (ok && !tls.cert.empty() && cert == nullptr) {
    error = "the certificate " + tls.cert + " holds no PEM certificate";
    ok = false;
  }
  if (ok && !tls.key.empty()) {
    EVP_PKEY* key = nullptr;
    if (std::FILE* f = std::fopen(tls.key.c_str(), "re")) {
      key = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
      std::fclose(f);
    }
    if (key == nullptr) {
      error = "the key " + tls.key + " holds no PEM private key (or one with a passphrase)";
      ok = false;
    } else if (cert != nullptr && X509_check_private_key(cert, key) != 1) {
      error = "the key " + tls.key + " is not the key of the certificate " + tls.cert;
      ok = false;
    }
    EVP_PKEY_free(key);
  }
  X509_free(cert);
  ERR_clear_error();
  return ok;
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
  // The certificate as the peer sent it (PEM), read by libcrypto, which matches a host name
  // against its DNS entries (or, with none, its common name) and an address against its IP
  // entries, as browsers do: a "*." stands for one whole leftmost label only.
  std::vector<char> pem(16384);
  gensiods len = pem.size() - 1;
  bool ok = false;
  if (gensio_control(io, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_CONTROL_CERT, pem.data(),
                     &len) == 0) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<gensiods>(len, pem.size())));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      in6_addr any{};
      const bool address = ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                           ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
      ok = address ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                   : X509_check_host(cert, host.c_str(), host.size(),
                                     X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
      // What it names, for the log: its DNS and IP entries, else its common name.
      auto* alt = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        std::string one;
        if (g->type == GEN_DNS) {
          one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
          char text[INET6_ADDRSTRLEN] = "";
          const int n = ASN1_STRING_length(g->d.iPAddress);
          if (n == 4 || n == 16) {
            ::inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text,
                        sizeof text);
          }
          one = text;
        }
        if (one.empty()) continue;
        if (!names.empty()) names += ", ";
        names += one;
      }
      if (alt != nullptr) GENERAL_NAMES_free(alt);
      X509_free(cert);
    }
    if (bio != nullptr) BIO_free(bio);
  }
  if (names.empty()) {
    for (const std::string& cn : certificate_entries(io, "CN")) {
      if (!names.empty()) names += ", ";
      names += cn;
    }
  }
  if (names.empty()) names = "no name";
  // Only printable characters of a peer's words reach the log.
  for (char& ch : names) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '?';
  }
  if (names.size() > 120) names = names.substr(0, 120) + "...";
  return ok;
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
