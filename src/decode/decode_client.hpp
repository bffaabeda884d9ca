#pragma once
// The application's one client of the decode service. It connects on demand, hands the
// prepared card over once per connection, sends thumbnail and metadata requests with a reply
// limit, validates every reply and keeps each request's reply memory until the service is known
// to be done with it.
//
// A connection whose service may still be working on a request (after a time-out, a transport
// error or a dropped connection) stays open and blocks a replacement for its media generation
// until every such request is over: the service replied late, or its process was verified gone.
// A newer generation connects at once. No call waits without bound: a request blocks its caller
// for at most the reply limit after its reply box is armed, plus at most one hand-off before it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "decode/decode_connection.hpp"
#include "decode/decode_reply_validator.hpp"
#include "decode/decode_request_drain.hpp"
#include "decode/decode_timeout_supervisor.hpp"
#include "platform/bytes.hpp"
#include "shared/decode_protocol.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

// The hand-off state of the current connection.
struct DecodeClientState {
  std::optional<std::uint64_t> preparedGeneration;
  std::optional<std::uint64_t> connectionToken;
  std::optional<std::uint64_t> connectionGeneration;
  bool deviceReady = false;
  friend bool operator==(const DecodeClientState&, const DecodeClientState&) = default;
};

class DecodeClient {
 public:
  static constexpr double kReplyLimit = 15.0;
  static constexpr std::int64_t kMaximumPixel = 4096;
  static constexpr std::int64_t kMaximumAlignment = 1'048'576;

  using Date = DecodeDate;

  struct Bitmap {
    Bytes pixels;  // BGRA, height rows of bytesPerRow = 4 × width bytes
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    friend bool operator==(const Bitmap&, const Bitmap&) = default;
  };

  // Empty (no bitmap, no date) means nothing usable came back; never an error to show. The
  // drain turns terminal when the service has let go of the request.
  struct ThumbnailOutcome {
    std::optional<Bitmap> bitmap;
    std::optional<Date> date;
    std::shared_ptr<DecodeRequestDrain> serviceDrain;

    // For refusals before the service is called: the drain is terminal already.
    static ThumbnailOutcome completed(std::optional<Bitmap> bitmap, std::optional<Date> date);
  };

  struct MetadataOutcome {
    std::optional<Date> date;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    // 0 no image in the file, 1 image incomplete or without dimensions, 2 complete, −1 not read.
    std::int8_t integrity = -1;
    std::shared_ptr<DecodeRequestDrain> serviceDrain;
  };

  struct Configuration {
    double timeout = kReplyLimit;
    double supervisionGrace = DecodeTimeoutSupervisor::kDefaultGrace;
    // Null: the live factory, which starts the service beside this program.
    DecodeConnectionFactory connectionFactory;
    // Null: the production supervisor with supervisionGrace.
    std::shared_ptr<DecodeTimeoutSupervisor> processSupervisor;
    // Null: the connection's own process identifier.
    std::function<pid_t(DecodeConnection&)> processIdentifier;
    // A service that cannot be started, or that ends every connection before it answers, is
    // given up after this many connections in a row; from then on one more connection is tried
    // only after a pause that starts at `firstRetryDelay` and doubles up to `longestRetryDelay`.
    std::int64_t connectionsBeforeGivingUp = 3;
    std::chrono::milliseconds firstRetryDelay{30'000};
    std::chrono::milliseconds longestRetryDelay{900'000};
    // Null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The live client; `diagnostics` null records nothing. The program makes one at start-up,
  // hands it to whatever decodes, and keeps it until the process ends: reply blocks and
  // supervisions may run until then.
  static std::shared_ptr<DecodeClient> make(std::shared_ptr<DiagnosticRecording> diagnostics,
                                            Configuration configuration);

  virtual ~DecodeClient() = default;
  DecodeClient(const DecodeClient&) = delete;
  DecodeClient& operator=(const DecodeClient&) = delete;

  // Records a read-only close-on-exec duplicate of fd (the caller keeps fd) as the device of
  // generation. False when refused or stale.
  virtual bool prepare(int fd, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation) = 0;
  // Forgets the device and retires the current connection, for generation and newer.
  virtual void reset(std::uint64_t generation) = 0;

  // Both block the caller (a background worker) until the reply, a failure or the reply limit.
  virtual ThumbnailOutcome decodeThumbnailRequest(const DecodeRange& range, std::string_view ext, std::int64_t maxPixel,
                                                  std::uint64_t generation) = 0;
  virtual MetadataOutcome readMetadataRequest(const DecodeRange& range, std::string_view ext,
                                              std::uint64_t generation) = 0;

  // Whether the service has been given up: it could not be started, or ended every connection
  // before answering, `connectionsBeforeGivingUp` times in a row. False again once it answers.
  virtual bool serviceUnavailable() const = 0;

  // What the client holds, for tests and diagnostics.
  struct Bookkeeping {
    std::size_t activitiesInFlight = 0;
    std::size_t retiringConnections = 0;
    std::set<std::uint64_t> blockedGenerations;
    std::size_t supervisions = 0;
    bool hasConnection = false;
    DecodeClientState state;
  };
  virtual Bookkeeping bookkeeping() const = 0;

 protected:
  DecodeClient() = default;
};

}  // namespace kestrune
