// zvxd's command line: each input is a list of arguments, one a line, read as zvxd reads its
// own (the option table, the driver's --port forms with their settings, the served ports'
// settings tls, cert=, key=, ca= and clients=). Whatever the words, reading them ends with
// options or with a message, never out of a buffer; and a list read once is read the same the
// second time; the options a start reads hold together (a help or a version ends the reading
// before the checks, so only a start is looked at).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/zvxd/cli/option_parser.h"
#include "driver/zvxd/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // At most 64 arguments; a line is one.
  std::vector<std::string> words{"zvxd"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 65; ++i) {
    if (data[i] == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (words.size() < 65) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  zvx::zvxd::Options first;
  std::string first_error;
  const bool ok = zvx::zvxd::parse_options(argc, argv.data(), first, first_error);
  if (ok != first_error.empty()) std::abort();
  zvx::zvxd::Options second;
  std::string second_error;
  if (zvx::zvxd::parse_options(argc, argv.data(), second, second_error) != ok ||
      second_error != first_error) {
    std::abort();
  }
  if (ok && first.command == zvx::zvxd::Command::serve) {
    if (first.serve_rfc2217.size() != second.serve_rfc2217.size()) std::abort();
    for (const auto& s : first.serve_rfc2217) {
      // What a served port's settings read as holds together.
      if (s.clients < 1 || s.clients > zvx::zvxd::most_served_clients) std::abort();
      if (s.tls.on && (s.tls.cert.empty() || s.tls.key.empty())) std::abort();
      if (!s.tls.on && !(s.tls.cert.empty() && s.tls.key.empty() && s.tls.ca.empty())) {
        std::abort();
      }
      if (first.config.port(s.port) == nullptr) std::abort();
    }
    for (const auto& p : first.config.ports) {
      if (p.tls.cert.empty() != p.tls.key.empty()) std::abort();
      if (!p.tls.on && !(p.tls.ca.empty() && p.tls.cert.empty())) std::abort();
    }
    if (!(first.config.ports == second.config.ports)) std::abort();
  }
  return 0;
}
