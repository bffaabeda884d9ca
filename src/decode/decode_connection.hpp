#pragma once
// One connection of the application to a decode service process, as the decode client sees it.
// The live form spawns a service process per connection and speaks the framed protocol over
// its socket; tests put a scripted service behind the same interface.
//
// Interruption: the socket reached end of file or was reset (the service is gone or going).
// Invalidation: the client let go of the connection (shutdown and close), or the peer broke the
// protocol. Each handler runs at most once, never on the thread that called invalidate() and
// never with a lock of the connection held.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/decode_channel_client.hpp"
#include "shared/decode_launcher.hpp"
#include "shared/decode_protocol.hpp"

namespace kestrune {

class DecodeConnection {
 public:
  using ErrorHandler = std::function<void()>;
  // serviceExited: the service process was confirmed gone when the interruption was seen.
  using InterruptionHandler = std::function<void(bool serviceExited)>;
  using InvalidationHandler = std::function<void()>;

  virtual ~DecodeConnection() = default;

  // Both set before resume().
  virtual void setInterruptionHandler(InterruptionHandler handler) = 0;
  virtual void setInvalidationHandler(InvalidationHandler handler) = 0;
  virtual void resume() = 0;

  // The service's calls over this connection; a transport failure of a call reaches the error
  // handler instead of its reply. Null when the connection cannot carry the protocol.
  virtual std::shared_ptr<DecodeServiceProtocol> remoteProxy(ErrorHandler errorHandler) = 0;

  virtual void invalidate() = 0;

  // The service process's id; 0 when there is none.
  virtual pid_t processIdentifier() const = 0;

  // Whether the service process is known to be gone, waiting up to the time-out (monotonic) for
  // it. A connection whose service never started gives true at once.
  virtual bool waitForServiceExit(double timeoutSeconds) = 0;
};

using DecodeConnectionFactory = std::function<std::shared_ptr<DecodeConnection>()>;

// The connection the application uses: a service process of its own over a socket pair,
// checked against a peer requirement before anything is sent.
class LiveDecodeConnection final : public DecodeConnection, public std::enable_shared_from_this<LiveDecodeConnection> {
 public:
  struct Options {
    // The service program; empty means the sibling of the running binary.
    std::string programPath;
    // The requirement text the service must meet; one that does not parse ("never") gives a
    // connection that is dead from birth and starts no process.
    std::string requirement;
    // The program the requirement's identifier names; empty means the sibling of the running
    // binary.
    std::string expectedServicePath;
  };

  // Never fails: a service that cannot be started or proven gives a dead connection, whose
  // calls fail at once through their error handler.
  static std::shared_ptr<LiveDecodeConnection> open(const Options& options);
  static std::shared_ptr<LiveDecodeConnection> dead();

  // The requirement the default factory sets: this program's own signing identity applied to
  // the service's identifier, or "never" when none can be built.
  static std::string defaultRequirement();
  static DecodeConnectionFactory defaultFactory();

  ~LiveDecodeConnection() override;

  void setInterruptionHandler(InterruptionHandler handler) override;
  void setInvalidationHandler(InvalidationHandler handler) override;
  void resume() override;
  std::shared_ptr<DecodeServiceProtocol> remoteProxy(ErrorHandler errorHandler) override;
  void invalidate() override;
  pid_t processIdentifier() const override;
  bool waitForServiceExit(double timeoutSeconds) override;

  // The raw channel, for tests that speak to the service beside the client (null when dead).
  std::shared_ptr<DecodeChannelClient> channel() const;

 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  LiveDecodeConnection(ConstructionKey, std::shared_ptr<DecodeChannelClient> channel,
                       std::shared_ptr<DecodeServiceProcess> process);

 private:
  void channelEnded(const DecodeChannelError& error);
  void deliverInterruption();
  void deliverInvalidation();

  mutable std::mutex mutex_;
  // Serialises collecting the exit status, which the process object does not guard.
  std::mutex reapMutex_;
  std::shared_ptr<DecodeChannelClient> channel_;
  std::shared_ptr<DecodeServiceProcess> process_;
  pid_t pid_ = 0;
  InterruptionHandler interruptionHandler_;
  InvalidationHandler invalidationHandler_;
  bool resumed_ = false;
  bool invalidateCalled_ = false;
  bool channelEnded_ = false;
  std::optional<DecodeChannelError> endError_;
  bool interruptionDelivered_ = false;
  bool invalidationDelivered_ = false;
};

}  // namespace kestrune
