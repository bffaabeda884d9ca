/*
 * Carries decode frames over one socket, one datagram per frame, with open descriptors passed
 * beside it as SCM_RIGHTS control data. send() encodes a frame, attaches its descriptors and
 * writes it under a mutex so that concurrent senders never interleave. receive() reads one
 * datagram with spare room to detect oversize data and surplus descriptors, takes ownership of
 * every descriptor before any check so that rejected ones are closed, and then parses. The system
 * calls go through Operations so that other implementations can stand in for sendmsg and recvmsg.
 */
#include "shared/decode_channel.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix.hpp"

namespace kestrune {

// The live operations call the system directly, so return values and errno reach the caller
// unchanged.
DecodeChannel::Operations DecodeChannel::Operations::live() {
  return Operations{
      [](int fd, const struct ::msghdr* message, int flags) { return ::sendmsg(fd, message, flags); },
      [](int fd, struct ::msghdr* message, int flags) { return ::recvmsg(fd, message, flags); },
  };
}

std::string DecodeChannelError::description() const {
  return std::visit(Overloaded{
                        [](const Closed&) { return std::string("The decode service closed its connection."); },
                        [](const Protocol& protocol) { return kestrune::description(protocol.error); },
                        [](const System& system) {
                          return "The connection to the decode service failed: " + posix::errorText(system.errnoValue);
                        },
                    },
                    value());
}

DecodeChannel::DecodeChannel(UniqueFd socket, Operations operations)
    : socket_(std::move(socket)), operations_(std::move(operations)) {}

std::expected<void, DecodeChannelError> DecodeChannel::send(const DecodeFrame& frame) {
  auto encoded = DecodeFrameCodec::encode(frame);
  if (!encoded) return std::unexpected(DecodeChannelError::Protocol{encoded.error()});
  for (int fd : encoded->descriptors) {
    // A message that promises a descriptor it cannot carry would be refused by the peer anyway.
    if (fd < 0) {
      return std::unexpected(DecodeChannelError::Protocol{DecodeFrameError::descriptorMismatch});
    }
  }

  struct ::iovec io {};
  io.iov_base = encoded->datagram.data();
  io.iov_len = encoded->datagram.size();
  struct ::msghdr message {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;

  // The buffer has room for the largest descriptor count a frame allows, but msg_controllen
  // declares only the part used by this frame's descriptors.
  alignas(
      struct ::cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * DecodeFrameLimits::kMaximumDescriptors)] = {};
  if (!encoded->descriptors.empty()) {
    const std::size_t bytes = sizeof(int) * encoded->descriptors.size();
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(bytes);
    struct ::cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(header), encoded->descriptors.data(), bytes);
  }

  // Only the system call runs under the lock; encoding and building the message happen outside it,
  // so parallel senders still encode concurrently.
  std::lock_guard lock(sendMutex_);
  // MSG_NOSIGNAL makes a vanished peer fail with EPIPE instead of raising SIGPIPE, and the next
  // lines map that case to Closed.
  const ssize_t sent = posix::retryEINTR([&] { return operations_.sendmsg(socket_.get(), &message, MSG_NOSIGNAL); });
  if (sent < 0) {
    const int error = errno;
    if (error == EPIPE || error == ECONNRESET) return std::unexpected(DecodeChannelError::Closed{});
    return std::unexpected(DecodeChannelError::System{error});
  }
  // A datagram goes out whole, so any other count is reported as the message being too large.
  if (static_cast<std::size_t>(sent) != encoded->datagram.size()) {
    return std::unexpected(DecodeChannelError::System{EMSGSIZE});
  }
  return {};
}

std::expected<DecodeFrame, DecodeChannelError> DecodeChannel::receive() {
  // One byte more than the largest frame, so that an oversized datagram shows as truncated
  // even where the kernel does not report MSG_TRUNC.
  std::vector<std::uint8_t> buffer(DecodeFrameLimits::kMaximumFrameBytes + 1);
  struct ::iovec io {};
  io.iov_base = buffer.data();
  io.iov_len = buffer.size();
  // Room for more descriptors than any frame carries, so that a surplus is seen and closed
  // rather than silently dropped by the kernel as MSG_CTRUNC.
  constexpr std::size_t kControlDescriptors = 8;
  alignas(struct ::cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kControlDescriptors)] = {};
  struct ::msghdr message {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  const ssize_t received =
      posix::retryEINTR([&] { return operations_.recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC); });
  if (received < 0) {
    const int error = errno;
    if (error == ECONNRESET) return std::unexpected(DecodeChannelError::Closed{});
    return std::unexpected(DecodeChannelError::System{error});
  }

  std::vector<UniqueFd> descriptors;
  bool strangeControl = false;
  for (struct ::cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    // For example, three descriptors give a cmsg_len of CMSG_LEN(12), and with a 4-byte int
    // (CMSG_LEN(12) - CMSG_LEN(0)) / 4 = 3.
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN(0)) {
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        // Each descriptor is owned at once, so every later rejection closes it.
        descriptors.emplace_back(fd);
      }
    } else {
      strangeControl = true;
    }
  }

  // Zero bytes with no control data is the peer's orderly close; zero bytes that carry descriptors
  // fall through to parsing.
  if (received == 0 && descriptors.empty() && !strangeControl) {
    return std::unexpected(DecodeChannelError::Closed{});
  }
  // Checked before the unexpected-control case, so truncation is the error reported when both
  // occur.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<std::size_t>(received) > DecodeFrameLimits::kMaximumFrameBytes) {
    return std::unexpected(DecodeChannelError::Protocol{DecodeFrameError::truncated});
  }
  if (strangeControl) {
    return std::unexpected(DecodeChannelError::Protocol{DecodeFrameError::descriptorMismatch});
  }
  auto frame =
      DecodeFrameCodec::parse(ByteView(buffer.data(), static_cast<std::size_t>(received)), std::move(descriptors));
  if (!frame) return std::unexpected(DecodeChannelError::Protocol{frame.error()});
  return std::move(*frame);
}

void DecodeChannel::shutdown() noexcept {
  // Ends both directions so that a receive() blocked on this socket returns; the descriptor itself
  // stays open until socket_ is destroyed.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace kestrune
