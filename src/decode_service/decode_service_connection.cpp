/*
 * Reads frames from the channel one after another and hands each request kind to the service with
 * a callback that sends the reply under the frame's call id. Replies made later on executor
 * threads reach the channel through a weak reference, so once nothing else owns the channel they
 * are dropped. A closed channel ends the loop with status 0. A receive error, a probe without a
 * handler, or a reply frame arriving at the service shuts the channel down and ends with status
 * 65.
 */
#include "decode_service/decode_service_connection.hpp"

#include <type_traits>

namespace kestrune {

DecodeServiceConnection::DecodeServiceConnection(std::shared_ptr<DecodeChannel> channel,
                                                 std::shared_ptr<DecodeServiceImpl> service, ProbeHandler probeHandler)
    : channel_(std::move(channel)), service_(std::move(service)), probeHandler_(std::move(probeHandler)) {}

void DecodeServiceConnection::sendReply(std::uint64_t callId, DecodeFrameMessage message) {
  // A reply to a connection that has gone is dropped, as the application no longer waits.
  (void)channel_->send(DecodeFrame{callId, std::move(message)});
}

int DecodeServiceConnection::serve() {
  std::weak_ptr<DecodeChannel> weakChannel = channel_;
  // Copied into each callback; the weak reference keeps a pending reply from holding the channel
  // open.
  auto replier = [weakChannel](std::uint64_t callId, DecodeFrameMessage message) {
    if (auto channel = weakChannel.lock()) (void)channel->send(DecodeFrame{callId, std::move(message)});
  };

  for (;;) {
    auto frame = channel_->receive();
    if (!frame) {
      // Only an orderly close counts as a normal end; every other receive error is a malformed
      // stream.
      if (frame.error().is<DecodeChannelError::Closed>()) return kDecodeServiceExitClosed;
      channel_->shutdown();
      return kDecodeServiceExitProtocolError;
    }
    const std::uint64_t callId = frame->callId;
    bool protocolError = false;
    // A return inside this visitor only leaves the lambda, so the flag carries the verdict out to
    // the loop.
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, SetDeviceRequestFrame>) {
            // This callback borrows replier by reference, so setDevice must call it before
            // returning, as the shown implementation does.
            service_->setDevice(std::move(m.device), m.alignment, m.deviceLength, m.generation,
                                [&replier, callId](bool accepted) { replier(callId, SetDeviceReplyFrame{accepted}); });
          } else if constexpr (std::is_same_v<T, DecodeThumbnailRequestFrame>) {
            service_->decodeThumbnail(
                m.generation, m.offset, m.size, std::move(m.ext), m.maxPixel, std::move(m.extents),
                std::move(m.replyMemory), m.replyCapacity,
                [replier, callId](std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, double date,
                                  bool hasDate) {
                  replier(callId, DecodeThumbnailReplyFrame{width, height, bytesPerRow, date, hasDate});
                });
          } else if constexpr (std::is_same_v<T, ReadMetadataRequestFrame>) {
            service_->readMetadata(
                m.generation, m.offset, m.size, std::move(m.ext), std::move(m.extents), std::move(m.replyMemory),
                m.replyCapacity,
                [replier, callId](std::int64_t nameLength, std::int64_t serialLength, double date, bool hasDate,
                                  std::int8_t integrity) {
                  replier(callId, ReadMetadataReplyFrame{nameLength, serialLength, date, hasDate, integrity});
                });
          } else if constexpr (std::is_same_v<T, ProbeRequestFrame>) {
            // Without an installed handler a probe is treated like any other unexpected frame.
            if (!probeHandler_) {
              protocolError = true;
              return;
            }
            // The handler is copied into the task, so the reply can be built on an executor thread
            // while this loop keeps reading.
            service_->executor()->submit([handler = probeHandler_, replier, callId, probe = m.probe] {
              replier(callId, ProbeReplyFrame{handler(probe)});
            });
          } else {
            // A reply sent to the service.
            protocolError = true;
          }
        },
        frame->message);
    if (protocolError) {
      channel_->shutdown();
      return kDecodeServiceExitProtocolError;
    }
  }
}

}  // namespace kestrune
