// zvxd's configuration reader and option table on any files: the input is up to eight files
// separated by NUL bytes, named /c/0 to /c/7, read as --config /c/0 (an include of "1" or
// "/c/1" reaches the next one; any other name is missing). Whatever the bytes, the reading
// ends, holds no more than the reader's bounds, and either fails with one line naming where,
// or gives a board the core can take: ports in rising order, each once, pairs that name each
// other, served ports that are board ports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/zvxd/cli/config_file.h"
#include "driver/zvxd/cli/option_parser.h"

namespace zvxd = zvx::zvxd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> files(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && files.size() < 8) {
      files.emplace_back();
    } else {
      files.back() += static_cast<char>(data[i]);
    }
  }
  std::size_t loads = 0;
  const zvxd::ConfigLoader load = [&](const std::string& path, zvxd::ConfigText& loaded,
                                      std::string& error) {
    ++loads;
    if (path.size() != 4 || path.compare(0, 3, "/c/") != 0 || path[3] < '0' ||
        path[3] >= static_cast<char>('0' + files.size())) {
      error = "No such file or directory";
      return false;
    }
    loaded.text = files[static_cast<std::size_t>(path[3] - '0')];
    loaded.identity = path;
    if (loaded.text.size() > zvxd::max_config_bytes) {
      error = "the file is larger than the reader takes";
      return false;
    }
    return true;
  };
  const char* argv[] = {"zvxd", "--config", "/c/0"};
  zvxd::Options options;
  std::string error;
  const bool parsed = zvxd::parse_options(3, argv, options, error, load);
  // Each include counts with the options: the files are opened a bounded number of times.
  if (loads > zvxd::max_config_words + 1) std::abort();
  if (!parsed) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto& ports = options.config.ports;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    if (ports[k].number < 0 || ports[k].number > 255) std::abort();
    if (k > 0 && ports[k].number <= ports[k - 1].number) std::abort();
    if (ports[k].link == zvx::driver::LinkKind::pair) {
      const zvx::driver::PortConfig* other = options.config.port(ports[k].partner);
      if (other == nullptr || other->partner != ports[k].number) std::abort();
    }
  }
  for (const zvxd::ServeRfc2217& s : options.serve_rfc2217) {
    if (options.config.port(s.port) == nullptr) std::abort();
  }
  return 0;
}
