#pragma once
// The program entry of the decode service: starts on the socket inherited as descriptor 3,
// proves its peer, confines itself and serves until the application lets go.

#include <memory>

#include "decode_service/decode_service_connection.hpp"
#include "decode_service/decode_service_sandbox.hpp"
#include "decode_service/photo_decoding.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

struct DecodeServiceProgramOptions {
  // Null: the journal recorder.
  std::shared_ptr<DiagnosticRecording> diagnostics;
  std::shared_ptr<ThumbnailDecoding> thumbnailDecoder;
  std::shared_ptr<MetadataReading> metadataReader;
  bool seccompLogOnly = false;
  // False only in the test build, to run the service as it runs on a kernel without Landlock.
  bool landlock = true;
  DecodeServiceConnection::ProbeHandler probeHandler;
};

// Returns the exit status; the caller ends the process with _exit, since executor threads may
// still be inside a decoder.
int runDecodeService(const DecodeServiceProgramOptions& options);

// What the sandbox applied in this process (for the test build's probe).
const DecodeSandboxReport& currentDecodeSandboxReport();

}  // namespace kestrune
