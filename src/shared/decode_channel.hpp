#pragma once
// One end of the socket between the application and a decode service process: sends and
// receives whole frames. Every send uses MSG_NOSIGNAL (a vanished peer is an error, not a
// SIGPIPE); every receive uses MSG_CMSG_CLOEXEC so that no received descriptor can leak into a
// child. Anything that is not exactly one well-formed frame with exactly its descriptors is a
// protocol error: whatever arrived is closed, and the caller drops the connection.

#include <sys/socket.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "platform/unique_fd.hpp"
#include "platform/variant_error.hpp"
#include "shared/decode_frame.hpp"

namespace kestrune {

struct DecodeChannelErrorCases {
  // The peer closed its end (or reset the connection).
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Protocol {
    DecodeFrameError error;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct System {
    int errnoValue = 0;
    friend bool operator==(const System&, const System&) = default;
  };
  using Base = VariantError<Closed, Protocol, System>;
};

class DecodeChannelError : public DecodeChannelErrorCases, public DecodeChannelErrorCases::Base {
 public:
  using Base::Base;

  std::string description() const;
};

class DecodeChannel {
 public:
  // The two system calls, replaceable so that tests can fail them or cut messages short.
  struct Operations {
    std::function<ssize_t(int fd, const struct ::msghdr* message, int flags)> sendmsg;
    std::function<ssize_t(int fd, struct ::msghdr* message, int flags)> recvmsg;
    static Operations live();
  };

  explicit DecodeChannel(UniqueFd socket, Operations operations = Operations::live());

  int descriptor() const noexcept { return socket_.get(); }

  // Safe from any thread: one datagram is sent whole, and sends do not interleave.
  std::expected<void, DecodeChannelError> send(const DecodeFrame& frame);

  // Blocks for the next frame. Meant for one reading thread.
  std::expected<DecodeFrame, DecodeChannelError> receive();

  // Shuts the socket down in both directions, which wakes a blocked receive(); the descriptor
  // itself closes with the channel.
  void shutdown() noexcept;

 private:
  UniqueFd socket_;
  Operations operations_;
  std::mutex sendMutex_;
};

}  // namespace kestrune
