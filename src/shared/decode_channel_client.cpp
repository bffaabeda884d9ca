/*
 * Implements the client declared beside it. make() builds the client and starts the reading
 * thread. send() registers each call under a fresh id in pending_ before writing its frame, and
 * readLoop() takes each reply back out by id and kind and runs its closure on the reading thread.
 * mutex_ guards the id counter, pending_, failure_ and the invalidation handler, and every closure
 * and handler is called outside it. fail() records the first error, empties pending_ and shuts the
 * socket, then reports to each waiting call and to the invalidation handler. Proxy turns the
 * protocol's typed calls into frames for send().
 */
#include "shared/decode_channel_client.hpp"

#include <utility>
#include <vector>

namespace kestrune {

// Holds a shared reference, so the client lives at least as long as any proxy. Each method moves
// its arguments, descriptors included, into a request frame and registers the reply kind it
// expects.
class DecodeChannelClient::Proxy final : public DecodeServiceProtocol {
 public:
  Proxy(std::shared_ptr<DecodeChannelClient> client, ErrorHandler error)
      : client_(std::move(client)), error_(std::move(error)) {}

  void setDevice(UniqueFd device, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation,
                 SetDeviceReply reply) override {
    SetDeviceRequestFrame request{std::move(device), alignment, deviceLength, generation};
    client_->send(
        std::move(request), DecodeFrameKind::setDeviceReply,
        [reply = std::move(reply)](DecodeFrameMessage& message) {
          // std::get cannot throw here, because readLoop dispatches only a reply whose kind equals
          // the one registered with the call. A null closure is skipped, but the call still leaves
          // pending_.
          if (reply) reply(std::get<SetDeviceReplyFrame>(message).accepted);
        },
        error_);
  }

  void decodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext,
                       std::int64_t maxPixel, Bytes extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                       DecodeThumbnailReply reply) override {
    DecodeThumbnailRequestFrame request{
        generation, offset, size, std::move(ext), maxPixel, std::move(extents), std::move(replyMemory), replyCapacity};
    client_->send(
        std::move(request), DecodeFrameKind::decodeThumbnailReply,
        [reply = std::move(reply)](DecodeFrameMessage& message) {
          const auto& r = std::get<DecodeThumbnailReplyFrame>(message);
          if (reply) reply(r.width, r.height, r.bytesPerRow, r.captureDateSeconds, r.hasDate);
        },
        error_);
  }

  void readMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext, Bytes extents,
                    UniqueFd replyMemory, std::int64_t replyCapacity, ReadMetadataReply reply) override {
    ReadMetadataRequestFrame request{
        generation, offset, size, std::move(ext), std::move(extents), std::move(replyMemory), replyCapacity};
    client_->send(
        std::move(request), DecodeFrameKind::readMetadataReply,
        [reply = std::move(reply)](DecodeFrameMessage& message) {
          const auto& r = std::get<ReadMetadataReplyFrame>(message);
          if (reply) {
            reply(r.cameraNameLength, r.serialNumberLength, r.captureDateSeconds, r.hasDate, r.integrity);
          }
        },
        error_);
  }

 private:
  std::shared_ptr<DecodeChannelClient> client_;
  ErrorHandler error_;
};

std::shared_ptr<DecodeChannelClient> DecodeChannelClient::make(UniqueFd socket, pid_t peerProcess,
                                                               DecodeChannel::Operations operations) {
  // Uses new because the constructor is private, which make_shared cannot reach. start() runs only
  // once a shared_ptr owns the client, so weak_from_this() in readLoop finds that owner.
  std::shared_ptr<DecodeChannelClient> client(
      new DecodeChannelClient(std::move(socket), peerProcess, std::move(operations)));
  client->start();
  return client;
}

DecodeChannelClient::DecodeChannelClient(UniqueFd socket, pid_t peerProcess, DecodeChannel::Operations operations)
    : channel_(std::move(socket), std::move(operations)), peerProcess_(peerProcess) {}

DecodeChannelClient::~DecodeChannelClient() {
  // Shutting down first wakes a receive() blocked on the reading thread, so the join below can
  // end.
  channel_.shutdown();
  if (reader_.joinable()) {
    // When the last reference was dropped inside a reply, this destructor runs on the reading
    // thread, which cannot join itself; it is detached, and readLoop returns without touching the
    // client.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

void DecodeChannelClient::start() {
  // The thread holds no reference of its own: it ends when the socket is shut down, which the
  // destructor does before joining.
  reader_ = std::thread([this] { readLoop(); });
}

void DecodeChannelClient::setInvalidationHandler(std::function<void(const DecodeChannelError&)> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

std::shared_ptr<DecodeServiceProtocol> DecodeChannelClient::remoteProxy(ErrorHandler errorHandler) {
  // shared_from_this needs the client to be owned by a shared_ptr, which make() ensures.
  return std::make_shared<Proxy>(shared_from_this(), std::move(errorHandler));
}

void DecodeChannelClient::probe(std::uint32_t probe, std::function<void(std::int64_t)> reply,
                                ErrorHandler errorHandler) {
  send(
      ProbeRequestFrame{probe}, DecodeFrameKind::probeReply,
      [reply = std::move(reply)](DecodeFrameMessage& message) {
        if (reply) reply(std::get<ProbeReplyFrame>(message).result);
      },
      std::move(errorHandler));
}

bool DecodeChannelClient::isValid() const {
  std::lock_guard lock(mutex_);
  return !failure_;
}

std::size_t DecodeChannelClient::pendingCalls() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void DecodeChannelClient::send(DecodeFrameMessage message, DecodeFrameKind replyKind,
                               std::function<void(DecodeFrameMessage&)> reply, ErrorHandler error) {
  std::uint64_t callId = 0;
  {
    std::unique_lock lock(mutex_);
    if (failure_) {
      // Once failed, a call never reaches the socket. The stored failure is copied so that the
      // handler can run after the lock is released.
      const DecodeChannelError failure = *failure_;
      lock.unlock();
      if (error) error(failure);
      return;
    }
    // Ids start at 1. If the counter wraps to 0 it is bumped again, because the codec refuses a
    // zero call id: a counter at 2^64−1 yields 0, then 1.
    callId = ++nextCallId_;
    if (callId == 0) callId = ++nextCallId_;
    // Registered before sending: the reply may arrive before sendmsg returns.
    pending_.emplace(callId, Pending{replyKind, std::move(reply), error});
  }
  DecodeFrame frame{callId, std::move(message)};
  auto sent = channel_.send(frame);
  if (!sent) {
    std::optional<Pending> mine;
    {
      std::lock_guard lock(mutex_);
      // The entry may already be gone, taken by a concurrent fail() that has already reported it,
      // so the error is never delivered twice.
      if (auto found = pending_.find(callId); found != pending_.end()) {
        mine = std::move(found->second);
        pending_.erase(found);
      }
    }
    // This call's own handler runs first; fail() then reports to the other waiting calls and to
    // the invalidation handler.
    if (mine && mine->error) mine->error(sent.error());
    // A send that failed leaves the connection in an unknown state.
    fail(sent.error());
  }
}

// A receive error and a reply that matches no waiting call both end in fail(). The loop also stops
// without failing once the client is being destroyed.
void DecodeChannelClient::readLoop() {
  for (;;) {
    auto frame = channel_.receive();
    if (!frame) {
      fail(frame.error());
      return;
    }
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(frame->callId);
      // A matching id is not enough: the reply must also be the kind registered for the call,
      // which is what lets the closures use std::get.
      if (found != pending_.end() && found->second.replyKind == frame->kind()) {
        pending = std::move(found->second);
        pending_.erase(found);
      }
    }
    if (!pending) {
      // A reply to no call, or of the wrong kind, or a request: the peer is not speaking the
      // protocol.
      fail(DecodeChannelError::Protocol{DecodeFrameError::unknownKind});
      return;
    }
    // The reply may drop the last reference to this client; it is then destroyed on this
    // thread, which must not touch it afterwards.
    std::shared_ptr<DecodeChannelClient> self = weak_from_this().lock();
    // Null when the client is already being destroyed; the frame is dropped and the thread ends.
    if (!self) return;
    if (pending->reply) pending->reply(frame->message);
    // Releases the closure and whatever it captured while self still keeps the client alive.
    pending.reset();
    // A count of 1 means only self holds the client, so reset() destroys it here. The destructor
    // then detaches this thread, and the loop must return at once.
    const bool last = self.use_count() == 1;
    self.reset();
    if (last) return;
  }
}

// Closed is the error that every waiting call and the invalidation handler receive.
void DecodeChannelClient::invalidate() { fail(DecodeChannelError::Closed{}); }

void DecodeChannelClient::fail(const DecodeChannelError& error) {
  std::map<std::uint64_t, Pending> waiting;
  std::function<void(const DecodeChannelError&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Only the first error is kept and reported; any later call returns here. Moving the
    // invalidation handler out makes it run at most once.
    if (failure_) return;
    failure_ = error;
    waiting.swap(pending_);
    handler = std::move(invalidationHandler_);
  }
  // Shutting down wakes the reading thread. Its receive error then calls fail() again, which
  // returns at once.
  channel_.shutdown();
  for (auto& [id, call] : waiting) {
    if (call.error) call.error(error);
  }
  if (handler) handler(error);
}

}  // namespace kestrune
