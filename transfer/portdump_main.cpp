#include <cerrno>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "platform/host_main.h"
#include "transfer/portdump.h"

namespace {

// Standard error, for the messages of a run whose data fills standard output.
class StandardError final : public zvx::RawFile {
 public:
  long read(std::uint8_t*, std::size_t) override { return -1; }
  bool write(const std::uint8_t* buffer, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(2, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool close() override { return true; }
};

int run(zvx::Pc& pc, zvx::Args args) {
  zvx::Stream errors(std::make_unique<StandardError>(), zvx::TextMode::binary);
  zvx::portdump::PortDump program(pc);
  // A terminal's person reads the messages among the data; a file or a pipe gets the data alone.
  if (::isatty(1) == 0) program.messages = &errors;
  program.run(args);
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) is an error of the write, reported as a full disk is
  // ("Cannot write to ..."), not a silent death by SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  return zvx::host_main(argc, argv, run, {"portdump"});
}
