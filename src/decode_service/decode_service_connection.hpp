#pragma once
// Serves one connection: reads frames from the socket, hands each call to the exported object
// and sends each reply with its request's call id, whichever thread produces it. Any protocol
// error closes what arrived and ends the connection; the process has no other.

#include <cstdint>
#include <functional>
#include <memory>

#include "decode_service/decode_service_impl.hpp"
#include "shared/decode_channel.hpp"

namespace kestrune {

// How the service process ends when it ends on its own.
inline constexpr int kDecodeServiceExitClosed = 0;          // the application closed the socket
inline constexpr int kDecodeServiceExitProtocolError = 65;  // a malformed message
inline constexpr int kDecodeServiceExitRefused = 77;        // the peer is not the application
inline constexpr int kDecodeServiceExitSandboxFailed = 71;  // a sandbox layer failed to apply

class DecodeServiceConnection {
 public:
  // Answers the probe frame kind; only the test build of the program installs one. The handler
  // runs on an executor thread; its result is the reply.
  using ProbeHandler = std::function<std::int64_t(std::uint32_t probe)>;

  DecodeServiceConnection(std::shared_ptr<DecodeChannel> channel, std::shared_ptr<DecodeServiceImpl> service,
                          ProbeHandler probeHandler = {});

  // Returns the exit status once the connection is over.
  int serve();

 private:
  void sendReply(std::uint64_t callId, DecodeFrameMessage message);

  std::shared_ptr<DecodeChannel> channel_;
  std::shared_ptr<DecodeServiceImpl> service_;
  ProbeHandler probeHandler_;
};

}  // namespace kestrune
