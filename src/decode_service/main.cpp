// thekestrune-decode: started by the application, one process per connection, on the socket
// it inherits as descriptor 3. Never run from a command line.

#include <unistd.h>

#include "decode_service/decode_service_program.hpp"

#ifdef KESTRUNE_DECODE_TEST_BUILD
namespace kestrune {
DecodeServiceProgramOptions decodeServiceTestOptions();
}
#endif

int main() {
#ifdef KESTRUNE_DECODE_TEST_BUILD
  const kestrune::DecodeServiceProgramOptions options = kestrune::decodeServiceTestOptions();
#else
  kestrune::DecodeServiceProgramOptions options;
#ifndef NDEBUG
  // Debug builds record forbidden calls instead of dying, to find calls missing from the list.
  options.seccompLogOnly = true;
#endif
#endif
  ::_exit(kestrune::runDecodeService(options));
}
