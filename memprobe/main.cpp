#include "memprobe/memprobe.h"
#include "platform/host_main.h"

namespace {

// The argument with which memprobe prints its usage text.
constexpr const char* usage_word[] = {"?"};
constexpr zvx::Args usage_args(usage_word);

}  // namespace

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::memprobe::run, {"memprobe", usage_args});
}
