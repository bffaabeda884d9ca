/*
 * Exercises DecodeChannel, which carries DecodeFrame messages and their attached descriptors over
 * a Unix sequenced-packet socket. It also exercises DecodeChannelClient, which sends calls through
 * a proxy and routes each reply back to its callback by call id. Each test builds a connected
 * socket pair, wraps one end as the side under test and drives the other end directly, either as a
 * DecodeChannel or with raw sendmsg. The cases cover close-on-exec on received descriptors, peer
 * closure without SIGPIPE, malformed datagrams, injected send failures, out-of-order replies, a
 * reply of the wrong kind and sealed reply memory.
 */
#include "shared/decode_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "shared/decode_channel_client.hpp"
#include "shared/decode_reply_memory.hpp"

namespace kestrune {
namespace {

// Holds both ends of one socket pair. Resetting either UniqueFd closes that end, which is how a
// test makes the peer go away.
struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socketPair() {
  int fds[2] = {-1, -1};
  // SOCK_SEQPACKET keeps each datagram whole, so one send delivers exactly one frame. EXPECT is
  // used because a helper that returns a value cannot use ASSERT.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Sends raw bytes with the given descriptors, as a misbehaving peer would.
void sendRaw(int socket, const Bytes& bytes, const std::vector<int>& descriptors) {
  struct ::iovec io {
    const_cast<std::uint8_t*>(bytes.data()), bytes.size()
  };
  struct ::msghdr message {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // The control buffer has room for four descriptors, so callers must pass no more than four.
  alignas(struct ::cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  if (!descriptors.empty()) {
    message.msg_control = control;
    // The control length covers exactly the descriptors given, so the receiver sees their true
    // count.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  // MSG_NOSIGNAL keeps a closed peer from ending the test process, and the whole payload must go
  // out in one call.
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(DecodeChannelTest, FrameAndDescriptorArriveWholeAndCloseOnExec) {
  auto [a, b] = socketPair();
  DecodeChannel sender(std::move(a));
  DecodeChannel receiver(std::move(b));
  ASSERT_TRUE(sender.send(DecodeFrame{3, SetDeviceRequestFrame{openNull(), 512, 4096, 2}}));
  auto frame = receiver.receive();
  ASSERT_TRUE(frame);
  const auto& request = std::get<SetDeviceRequestFrame>(frame->message);
  ASSERT_TRUE(request.device.valid());
  // FD_CLOEXEC belongs to each descriptor and does not travel through the socket, so the receiving
  // side must set it on the duplicate itself.
  EXPECT_NE(::fcntl(request.device.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(request.alignment, 512);
}

TEST(DecodeChannelTest, ClosedPeerIsReportedOnReceiveAndSendWithoutSignal) {
  auto [a, b] = socketPair();
  DecodeChannel channel(std::move(a));
  // With the peer closed, the next receive sees the end of the stream and reports Closed, not a
  // system error.
  b.reset();
  auto received = channel.receive();
  ASSERT_FALSE(received);
  EXPECT_TRUE(received.error().is<DecodeChannelError::Closed>());
  // Would raise SIGPIPE and end the test process without MSG_NOSIGNAL.
  auto sent = channel.send(DecodeFrame{1, SetDeviceReplyFrame{true}});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is<DecodeChannelError::Closed>());
}

TEST(DecodeChannelTest, OversizedDatagramAndSurplusDescriptorsAreProtocolErrors) {
  auto [a, b] = socketPair();
  DecodeChannel receiver(std::move(b));

  // One hundred bytes over the frame limit is reported as truncated, not as a separate size error.
  sendRaw(a.get(), Bytes(DecodeFrameLimits::kMaximumFrameBytes + 100, 0), {});
  auto oversized = receiver.receive();
  ASSERT_FALSE(oversized);
  ASSERT_TRUE(oversized.error().is<DecodeChannelError::Protocol>());
  EXPECT_EQ(oversized.error().getIf<DecodeChannelError::Protocol>()->error, DecodeFrameError::truncated);

  auto reply = DecodeFrameCodec::encode(DecodeFrame{1, SetDeviceReplyFrame{true}});
  ASSERT_TRUE(reply);
  UniqueFd first = openNull();
  UniqueFd second = openNull();
  // A reply of this kind carries no descriptors, so both attached descriptors are surplus.
  sendRaw(a.get(), reply->datagram, {first.get(), second.get()});
  // Finds the lowest free descriptor number by duplicating and closing at once, before the receive
  // can take any numbers.
  const int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(before);
  auto surplus = receiver.receive();
  ASSERT_FALSE(surplus);
  EXPECT_TRUE(surplus.error().is<DecodeChannelError::Protocol>());
  // The two received duplicates were closed: the lowest free number is free again.
  const int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(after, before);
  ::close(after);
}

TEST(DecodeChannelTest, InjectedSendFailureIsASystemError) {
  auto [a, b] = socketPair();
  // Starts from the live operations so that only sendmsg is replaced.
  auto operations = DecodeChannel::Operations::live();
  operations.sendmsg = [](int, const struct ::msghdr*, int) -> ssize_t {
    // The failing call's errno must be carried unchanged into the System case.
    errno = ENOBUFS;
    return -1;
  };
  DecodeChannel channel(std::move(a), operations);
  auto sent = channel.send(DecodeFrame{1, SetDeviceReplyFrame{true}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), DecodeChannelError(DecodeChannelError::System{ENOBUFS}));
}

TEST(DecodeChannelClientTest, RepliesInAnyOrderReachTheirOwnCalls) {
  auto [ours, theirs] = socketPair();
  auto client = DecodeChannelClient::make(std::move(ours), 0);
  DecodeChannel service(std::move(theirs));
  // The error handler must never run here, because every call gets a matching reply.
  auto proxy = client->remoteProxy([](const DecodeChannelError&) { ADD_FAILURE(); });

  std::promise<bool> first;
  std::promise<std::int64_t> second;
  proxy->setDevice(openNull(), 1, 100, 1, [&](bool accepted) { first.set_value(accepted); });
  proxy->readMetadata(1, 0, 10, "jpg", {}, openNull(), 1024,
                      [&](std::int64_t name, std::int64_t, double, bool, std::int8_t) { second.set_value(name); });

  // The service reads both requests before it answers anything, so it can send the replies in
  // reverse order.
  auto a = service.receive();
  auto b = service.receive();
  ASSERT_TRUE(a && b);
  // The second call is answered first, so the client must match replies by call id rather than by
  // arrival order.
  ASSERT_TRUE(service.send(DecodeFrame{b->callId, ReadMetadataReplyFrame{6, -1, 0.0, false, 2}}));
  ASSERT_TRUE(service.send(DecodeFrame{a->callId, SetDeviceReplyFrame{true}}));
  // Each get blocks until the client has run that call's callback.
  EXPECT_EQ(second.get_future().get(), 6);
  EXPECT_TRUE(first.get_future().get());
  // Both calls are settled, so no call is left waiting.
  EXPECT_EQ(client->pendingCalls(), 0u);
}

TEST(DecodeChannelClientTest, ReplyToNoCallDropsTheConnectionAndFailsWaitingCalls) {
  auto [ours, theirs] = socketPair();
  auto client = DecodeChannelClient::make(std::move(ours), 0);
  DecodeChannel service(std::move(theirs));
  std::promise<void> failed;
  std::promise<void> invalidated;
  client->setInvalidationHandler([&](const DecodeChannelError&) { invalidated.set_value(); });
  auto proxy = client->remoteProxy([&](const DecodeChannelError&) { failed.set_value(); });
  proxy->setDevice(openNull(), 1, 100, 1, [](bool) { ADD_FAILURE() << "no reply may arrive"; });
  auto request = service.receive();
  ASSERT_TRUE(request);
  // Right id, wrong kind.
  ASSERT_TRUE(service.send(DecodeFrame{request->callId, ProbeReplyFrame{0}}));
  // A reply whose kind does not match its call breaks the protocol. Both the proxy's error handler
  // and the client's invalidation handler run, and the client stays invalid afterwards.
  failed.get_future().get();
  invalidated.get_future().get();
  EXPECT_FALSE(client->isValid());

  std::promise<void> later;
  // Once the client is invalid, a new proxy's call fails through its own error handler instead of
  // waiting for a reply.
  auto again = client->remoteProxy([&](const DecodeChannelError&) { later.set_value(); });
  again->setDevice(openNull(), 1, 100, 1, [](bool) { ADD_FAILURE(); });
  later.get_future().get();
}

TEST(DecodeChannelClientTest, ServiceThatShrinksItsReplyMemoryCannotHurtTheClient) {
  // The memory is 65,536 bytes, the same size passed below as the reply capacity.
  auto memory = HostDecodeReplyMemory::make(65536);
  ASSERT_TRUE(memory);
  auto [ours, theirs] = socketPair();
  auto client = DecodeChannelClient::make(std::move(ours), 0);
  DecodeChannel service(std::move(theirs));
  auto proxy = client->remoteProxy([](const DecodeChannelError&) {});
  std::promise<std::int64_t> replied;
  // The service receives its own duplicate of the memory descriptor, so anything it does to that
  // descriptor acts on the memory the client maps.
  proxy->decodeThumbnail(
      1, 0, 10, "jpg", 128, {}, UniqueFd(::fcntl((*memory)->descriptor(), F_DUPFD_CLOEXEC, 0)), 65536,
      [&](std::int64_t width, std::int64_t, std::int64_t, double, bool) { replied.set_value(width); });
  auto request = service.receive();
  ASSERT_TRUE(request);
  auto& thumbnail = std::get<DecodeThumbnailRequestFrame>(request->message);
  // A hostile service tries to cut the memory under the client's mapping.
  EXPECT_NE(::ftruncate(thumbnail.replyMemory.get(), 0), 0);
  // EPERM shows that a seal refused the shrink, not that the call failed for some other reason.
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::fcntl(thumbnail.replyMemory.get(), F_ADD_SEALS, 0), 0);  // sealed against new seals too
  ASSERT_TRUE(service.send(DecodeFrame{request->callId, DecodeThumbnailReplyFrame{1, 1, 4, 0.0, false}}));
  EXPECT_EQ(replied.get_future().get(), 1);
  // Every byte of the mapping is still there to read.
  std::uint64_t sum = 0;
  // Reading every byte of the mapping would fault if the memory had shrunk. Nothing was written to
  // it, so every byte is zero.
  for (std::uint8_t byte : (*memory)->mapping()) sum += byte;
  EXPECT_EQ(sum, 0u);
}

}  // namespace
}  // namespace kestrune
