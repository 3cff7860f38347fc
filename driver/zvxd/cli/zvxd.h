// zvxd's entry: starting the driver (detached or in the foreground), `zvxd status` and
// `zvxd stop`.
#pragma once

namespace zvx::zvxd {

// The whole program; its exit status. 0 served and stopped (or status found a driver, stop
// stopped it), 1 a failure or no driver (status, stop), 2 a wrong command line.
int main(int argc, char** argv);

}  // namespace zvx::zvxd
