/*
 * Flushes the standard streams, then ends the process through _exit, running no destructors and
 * joining no threads.
 */
#include "platform/process_exit.hpp"

#include <cstdio>

#include <unistd.h>

namespace kestrune {

void leaveWithoutJoining(int status) {
  // _exit skips stdio's own flushing, so output still buffered here would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace kestrune
