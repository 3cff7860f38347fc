#include "loopcheck/loopcheck.h"
#include "platform/host_main.h"

namespace {

// The argument with which loopcheck prints its usage text.
constexpr const char* usage_word[] = {"?"};
constexpr zvx::Args usage_args(usage_word);

}  // namespace

int main(int argc, char** argv) {
  return zvx::host_main(argc, argv, zvx::loopcheck::run, {"loopcheck", usage_args});
}
