#pragma once
// The live decode client behind DecodeClient. Only decode/ and its tests include this header.
//
// Lock order: the set-up lock before the state lock. No drain is made terminal, no supervision
// locked and no connection invalidated while the state lock is held.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "decode/decode_client.hpp"
#include "decode/decode_connection.hpp"
#include "decode/decode_reply_validator.hpp"
#include "decode/decode_request_drain.hpp"
#include "decode/decode_timeout_supervisor.hpp"
#include "platform/unique_fd.hpp"
#include "shared/decode_protocol.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

class LiveDecodeClient final : public DecodeClient, public std::enable_shared_from_this<LiveDecodeClient> {
 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static std::shared_ptr<LiveDecodeClient> make(std::shared_ptr<DiagnosticRecording> diagnostics,
                                                Configuration configuration);
  LiveDecodeClient(ConstructionKey, std::shared_ptr<DiagnosticRecording> diagnostics, Configuration configuration);

  bool prepare(int fd, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation) override;
  void reset(std::uint64_t generation) override;
  ThumbnailOutcome decodeThumbnailRequest(const DecodeRange& range, std::string_view ext, std::int64_t maxPixel,
                                          std::uint64_t generation) override;
  MetadataOutcome readMetadataRequest(const DecodeRange& range, std::string_view ext,
                                      std::uint64_t generation) override;
  Bookkeeping bookkeeping() const override;
  bool serviceUnavailable() const override;

 private:
  struct ThumbnailReply {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    double dateSeconds = 0.0;
    bool hasDate = false;
    friend bool operator==(const ThumbnailReply&, const ThumbnailReply&) = default;
  };
  struct MetadataReply {
    std::int64_t modelLength = -1;
    std::int64_t serialLength = -1;
    double dateSeconds = 0.0;
    bool hasDate = false;
    std::int8_t integrity = -1;
    friend bool operator==(const MetadataReply&, const MetadataReply&) = default;
  };

  // No member initialisers: the type is used in declarations of this class (always built with {}).
  struct ReadyConnection {
    std::shared_ptr<DecodeConnection> connection;
    std::uint64_t token;
    std::uint64_t generation;
    std::uint64_t deviceLength;
  };

  struct ConnectionSetupResult {
    struct Ready {
      ReadyConnection ready;
      bool completedHandoff;
    };
    struct Failed {
      ReadyConnection ready;
      DiagnosticFailureKind failure;
      std::shared_ptr<DecodeRequestDrain> drain;
    };
    struct Stale {};
    std::variant<Ready, Failed, Stale> value;
  };

  std::optional<ReadyConnection> readyConnection(std::uint64_t generation);
  ConnectionSetupResult handOff(const ReadyConnection& ready);
  bool isCurrent(const ReadyConnection& ready) const;
  bool isCurrentLocked(const ReadyConnection& ready) const;
  void recordFailureOnce(DiagnosticEvent event, DiagnosticFailureKind failure, const ReadyConnection& ready);

  std::shared_ptr<DecodeRequestDrain> beginActivity(const ReadyConnection& ready, bool requiresReadyDevice);
  void finishActivity(std::uint64_t connectionToken, std::uint64_t activityIdentifier);
  std::shared_ptr<DecodeConnection> retireCurrentConnectionLocked();
  void invalidate(const ReadyConnection& ready, bool blockReplacementUntilDrain);
  void connectionDropped(std::uint64_t token, DiagnosticEvent event, bool verifiedServiceTerminal);
  void superviseUnresolvedConnection(const std::shared_ptr<DecodeConnection>& connection, std::uint64_t token);

  // One request's round trip, shared by both calls: reply memory, activity, sending through
  // `send`, waiting, and the common ends of a request whose reply never came. Nothing when the
  // request was refused before anything was sent; an Exchange without a reply when it ended
  // empty (its drain still goes to the caller's outcome).
  template <class Reply>
  struct Exchange;
  template <class Reply, class Send>
  std::optional<Exchange<Reply>> exchange(const DecodeRange& range, std::uint64_t generation, std::int64_t capacity,
                                          DiagnosticEvent failureEvent, Send&& send);

  // The common end of a request whose reply never came: log, retire with a block, supervise.
  void abandonRequest(DiagnosticEvent event, DiagnosticFailureKind failure, const ReadyConnection& ready,
                      const std::shared_ptr<DecodeRequestDrain>& drain, bool recordOnlyIfCurrent);
  void record(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure = std::nullopt);
  void resetDeviceLocked(std::uint64_t generation);
  // The service ended a connection before answering, or could not be started for it.
  void noteServiceLost(std::uint64_t connectionToken);
  // A request was answered: the service works.
  void noteServiceAnswered();
  // Whether a new connection may be started now.
  bool mayStartConnectionLocked() const;

  mutable std::mutex lock_;
  std::mutex setupLock_;
  std::shared_ptr<DecodeConnection> connection_;
  std::optional<std::uint64_t> activeConnectionToken_;
  std::uint64_t nextConnectionToken_ = 0;
  std::uint64_t automaticGeneration_ = 0;
  DecodeClientState state_;
  std::shared_ptr<UniqueFd> deviceHandle_;
  std::int64_t deviceAlignment_ = 1;
  std::uint64_t deviceLength_ = 0;
  std::optional<std::uint64_t> deviceGeneration_;
  std::uint64_t nextActivityIdentifier_ = 0;
  std::map<std::uint64_t, std::map<std::uint64_t, std::shared_ptr<DecodeRequestDrain>>> activitiesInFlight_;
  std::map<std::uint64_t, std::uint64_t> activityGenerations_;
  std::map<std::uint64_t, std::shared_ptr<DecodeConnection>> retiringConnections_;
  std::map<std::uint64_t, std::uint64_t> timedOutRetiringGenerations_;
  std::set<std::uint64_t> supervisionTokens_;
  std::map<std::uint64_t, std::shared_ptr<DecodeTimeoutSupervision>> supervisions_;
  std::map<std::uint64_t, DecodeServiceProcessIdentity> verifiedProcessIdentities_;
  std::set<std::string> recordedFailures_;
  // Connections lost in a row without an answer, and when the next may be started once the
  // service has been given up.
  std::int64_t consecutiveLostConnections_ = 0;
  std::optional<std::uint64_t> lastLostConnectionToken_;
  std::chrono::milliseconds retryDelay_{0};
  std::optional<std::chrono::steady_clock::time_point> nextConnectionAllowed_;

  const double timeout_;
  const DecodeConnectionFactory connectionFactory_;
  const std::shared_ptr<DiagnosticRecording> diagnostics_;
  const std::shared_ptr<DecodeTimeoutSupervisor> processSupervisor_;
  const std::function<pid_t(DecodeConnection&)> processIdentifier_;
  const std::int64_t connectionsBeforeGivingUp_;
  const std::chrono::milliseconds firstRetryDelay_;
  const std::chrono::milliseconds longestRetryDelay_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
};

}  // namespace kestrune
