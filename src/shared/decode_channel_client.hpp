#pragma once
// The application's side of one connection to a decode service process: sends each call as one
// frame with a fresh call id, and hands each reply to the closure of the call it answers,
// whatever order the replies come in. One reading thread receives; replies run on it.
//
// A protocol error, a closed socket or invalidate() ends the connection for good: every call
// still waiting gets its error handler (never its reply), then the invalidation handler runs,
// once. Later calls fail at once through their error handler.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/decode_channel.hpp"
#include "shared/decode_protocol.hpp"

namespace kestrune {

class DecodeChannelClient : public std::enable_shared_from_this<DecodeChannelClient> {
 public:
  using ErrorHandler = std::function<void(const DecodeChannelError&)>;

  static std::shared_ptr<DecodeChannelClient> make(
      UniqueFd socket, pid_t peerProcess, DecodeChannel::Operations operations = DecodeChannel::Operations::live());
  ~DecodeChannelClient();
  DecodeChannelClient(const DecodeChannelClient&) = delete;
  DecodeChannelClient& operator=(const DecodeChannelClient&) = delete;

  // Runs once, on the reading thread or on the caller of invalidate(), after the waiting
  // calls' error handlers. Set it before the first call.
  void setInvalidationHandler(std::function<void(const DecodeChannelError&)> handler);

  // The protocol over this connection; a transport failure of any call made through the proxy
  // reaches errorHandler instead of the call's reply.
  std::shared_ptr<DecodeServiceProtocol> remoteProxy(ErrorHandler errorHandler);

  // Sends a frame kind that only the test build of the service answers.
  void probe(std::uint32_t probe, std::function<void(std::int64_t result)> reply, ErrorHandler errorHandler);

  void invalidate();
  bool isValid() const;
  pid_t processIdentifier() const noexcept { return peerProcess_; }
  // Calls sent and not yet answered.
  std::size_t pendingCalls() const;

 private:
  struct Pending {
    DecodeFrameKind replyKind;
    std::function<void(DecodeFrameMessage&)> reply;
    ErrorHandler error;
  };
  class Proxy;

  DecodeChannelClient(UniqueFd socket, pid_t peerProcess, DecodeChannel::Operations operations);
  void start();
  void send(DecodeFrameMessage message, DecodeFrameKind replyKind, std::function<void(DecodeFrameMessage&)> reply,
            ErrorHandler error);
  void readLoop();
  void fail(const DecodeChannelError& error);

  DecodeChannel channel_;
  pid_t peerProcess_;
  mutable std::mutex mutex_;
  std::uint64_t nextCallId_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::optional<DecodeChannelError> failure_;
  std::function<void(const DecodeChannelError&)> invalidationHandler_;
  std::thread reader_;
};

}  // namespace kestrune
