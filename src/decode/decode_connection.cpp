#include "decode/decode_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/dispatch.hpp"
#include "platform/posix.hpp"
#include "shared/decode_peer_trust_policy.hpp"

namespace kestrune {

namespace {

// Never destroyed: handlers and reapers may still be queued when the process ends.
std::shared_ptr<ConcurrentQueue> connectionEventQueue() {
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(std::make_shared<ConcurrentQueue>(
      "com.ambervale.thekestrune.decode.connection-events", QualityOfService::utility));
  return *queue;
}

// How long a connection that lets go of a still running service keeps watching it so that its
// exit status is collected; the service ends by itself on end of file or by its watchdog.
constexpr auto kReaperPatience = std::chrono::seconds(60);
// How long an interruption waits for the process to be seen gone before reporting it unconfirmed
// (the supervision then takes over).
constexpr double kInterruptionExitWait = 1.0;

// Calls through a connection that never reached a service: every call fails at once and the
// descriptors that came with it are closed.
class DeadProxy final : public DecodeServiceProtocol {
 public:
  explicit DeadProxy(DecodeConnection::ErrorHandler error) : error_(std::move(error)) {}
  void setDevice(UniqueFd, std::int64_t, std::uint64_t, std::uint64_t, SetDeviceReply) override { fail(); }
  void decodeThumbnail(std::uint64_t, std::int64_t, std::int64_t, std::string, std::int64_t, Bytes, UniqueFd,
                       std::int64_t, DecodeThumbnailReply) override {
    fail();
  }
  void readMetadata(std::uint64_t, std::int64_t, std::int64_t, std::string, Bytes, UniqueFd, std::int64_t,
                    ReadMetadataReply) override {
    fail();
  }

 private:
  void fail() {
    if (error_) error_();
  }
  DecodeConnection::ErrorHandler error_;
};

}  // namespace

std::string LiveDecodeConnection::defaultRequirement() {
  auto requirement =
      DecodePeerTrustPolicy::requirement(kDecodeServiceName, DecodePeerTrustPolicy::currentSigningIdentity());
  return requirement ? *requirement : std::string("never");
}

DecodeConnectionFactory LiveDecodeConnection::defaultFactory() {
  return [] {
    Options options;
    options.requirement = defaultRequirement();
    return std::static_pointer_cast<DecodeConnection>(open(options));
  };
}

std::shared_ptr<LiveDecodeConnection> LiveDecodeConnection::dead() {
  return std::make_shared<LiveDecodeConnection>(ConstructionKey{}, nullptr, nullptr);
}

std::shared_ptr<LiveDecodeConnection> LiveDecodeConnection::open(const Options& options) {
  // Checked before anything is started: no peer can meet an unreadable requirement.
  const auto requirement = PeerRequirement::parse(options.requirement);
  if (!requirement) return dead();

  std::string expectedPath = options.expectedServicePath;
  if (expectedPath.empty()) {
    auto sibling = DecodeServiceLauncher::siblingProgramPath(kDecodeServiceProgramName);
    if (!sibling) return dead();
    expectedPath = *sibling;
  }

  auto launched = DecodeServiceLauncher::launch(DecodeLaunchOptions{options.programPath, std::nullopt});
  if (!launched) return dead();
  auto process = launched->process;
  const pid_t pid = process->processIdentifier();

  // The socket pair is inherited, so only our child can be at the other end; still prove that
  // it is the service the requirement names before sending it the card.
  struct ::ucred credentials {};
  socklen_t length = sizeof credentials;
  const bool peerMatches =
      ::getsockopt(launched->socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      // A socket pair reports its creator (this process) as the peer of both ends.
      length == sizeof credentials && (credentials.pid == pid || credentials.pid == ::getpid()) &&
      credentials.uid == ::geteuid() &&
      evaluateRequirement(*requirement, pid, PeerExpectation{std::string(kDecodeServiceName), expectedPath});
  if (!peerMatches) {
    // Closing our end lets the service see end of file and leave; its process stays watched.
    launched->socket.reset();
    return std::make_shared<LiveDecodeConnection>(ConstructionKey{}, nullptr, std::move(process));
  }

  auto channel = DecodeChannelClient::make(std::move(launched->socket), pid);
  auto connection = std::make_shared<LiveDecodeConnection>(ConstructionKey{}, channel, std::move(process));
  std::weak_ptr<LiveDecodeConnection> weak = connection;
  channel->setInvalidationHandler([weak](const DecodeChannelError& error) {
    if (auto self = weak.lock()) self->channelEnded(error);
  });
  // The channel may have ended before its handler was in place.
  if (!channel->isValid()) connection->channelEnded(DecodeChannelError::Closed{});
  return connection;
}

LiveDecodeConnection::LiveDecodeConnection(ConstructionKey, std::shared_ptr<DecodeChannelClient> channel,
                                           std::shared_ptr<DecodeServiceProcess> process)
    : channel_(std::move(channel)), process_(std::move(process)) {
  pid_ = process_ ? process_->processIdentifier() : 0;
  if (!channel_) channelEnded_ = true;
}

LiveDecodeConnection::~LiveDecodeConnection() {
  if (channel_) channel_->invalidate();
  if (process_) {
    // Collect the exit status once the service ends, so that no zombie outlives us.
    connectionEventQueue()->async([process = std::move(process_)] {
      (void)process->waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kReaperPatience));
    });
  }
}

void LiveDecodeConnection::setInterruptionHandler(InterruptionHandler handler) {
  std::lock_guard lock(mutex_);
  interruptionHandler_ = std::move(handler);
}

void LiveDecodeConnection::setInvalidationHandler(InvalidationHandler handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

void LiveDecodeConnection::resume() {
  std::optional<DecodeChannelError> ended;
  {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
    // A connection that started dead reports nothing: its calls fail at once instead.
    if (channelEnded_ && endError_ && !invalidateCalled_) ended = endError_;
  }
  if (ended) channelEnded(*ended);
}

std::shared_ptr<DecodeServiceProtocol> LiveDecodeConnection::remoteProxy(ErrorHandler errorHandler) {
  std::shared_ptr<DecodeChannelClient> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (!channel) return std::make_shared<DeadProxy>(std::move(errorHandler));
  return channel->remoteProxy([errorHandler = std::move(errorHandler)](const DecodeChannelError&) {
    if (errorHandler) errorHandler();
  });
}

std::shared_ptr<DecodeChannelClient> LiveDecodeConnection::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

void LiveDecodeConnection::invalidate() {
  std::shared_ptr<DecodeChannelClient> channel;
  {
    std::lock_guard lock(mutex_);
    if (invalidateCalled_) return;
    invalidateCalled_ = true;
    channel = std::move(channel_);
  }
  if (channel) channel->invalidate();  // shuts the socket down; calls still waiting fail
  channel.reset();                     // closes it unless a proxy still holds it
  deliverInvalidation();
}

pid_t LiveDecodeConnection::processIdentifier() const { return pid_; }

bool LiveDecodeConnection::waitForServiceExit(double timeoutSeconds) {
  std::shared_ptr<DecodeServiceProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (!process) return true;  // no service was ever started
  const double bounded = timeoutSeconds > 0.0 ? (timeoutSeconds < 86'400.0 ? timeoutSeconds : 86'400.0) : 0.0;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
  const int pidfd = process->pidDescriptor();
  if (pidfd < 0) {
    // No pidfd on this kernel: the process is watched by its id, which only its parent can
    // reap, so a reaped exit is remembered by the process object.
    std::lock_guard lock(reapMutex_);
    return process
        ->waitForExit(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))
        .has_value();
  }
  // A pidfd turns readable when its process ends and stays so after the exit status is
  // collected, whoever collects it.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct ::pollfd poller {
      pidfd, POLLIN, 0
    };
    const int ready =
        ::poll(&poller, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000))));
    if (ready > 0 && (poller.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::lock_guard lock(reapMutex_);
      (void)process->waitForExit(std::chrono::milliseconds(0));
      return true;
    }
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void LiveDecodeConnection::channelEnded(const DecodeChannelError& error) {
  bool interruption = false;
  {
    std::lock_guard lock(mutex_);
    channelEnded_ = true;
    if (!endError_) endError_ = error;
    if (invalidateCalled_ || !resumed_) return;  // invalidate() or resume() reports it
    interruption = error.is<DecodeChannelError::Closed>();
  }
  if (interruption)
    deliverInterruption();
  else
    deliverInvalidation();
}

void LiveDecodeConnection::deliverInterruption() {
  InterruptionHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (interruptionDelivered_ || invalidationDelivered_) return;
    interruptionDelivered_ = true;
    handler = interruptionHandler_;
  }
  if (!handler) return;
  auto self = shared_from_this();
  connectionEventQueue()->async([self, handler = std::move(handler)] {
    // End of file comes a moment before the process is reported gone.
    const bool exited = self->waitForServiceExit(kInterruptionExitWait);
    handler(exited);
  });
}

void LiveDecodeConnection::deliverInvalidation() {
  InvalidationHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (invalidationDelivered_) return;
    invalidationDelivered_ = true;
    handler = invalidationHandler_;
  }
  if (!handler) return;
  connectionEventQueue()->async([handler = std::move(handler)] { handler(); });
}

}  // namespace kestrune
