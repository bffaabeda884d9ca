/*
 * Runs decode requests against an out-of-process service over a connection, after first handing
 * that service a read-only duplicate of the device. prepare and reset install or clear the device
 * under a generation that never moves backwards. readyConnection reuses or creates the connection,
 * and through handOff sends the device once per connection. exchange then sends each request with
 * shared reply memory and waits, bounded by timeout_. Every request is an activity with a drain,
 * tracked per connection token; a connection that is replaced, dropped or times out retires until
 * its activities finish, and one whose service may be hung is supervised until its exit is
 * confirmed. Consecutive lost connections past a threshold throttle new connections with a
 * doubling pause.
 */
#include "decode/decode_client_internal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "shared/decode_descriptor_guard.hpp"

namespace kestrune {

namespace {

// The upper bound for device lengths and range checks, so that offsets, sizes and lengths fit the
// signed 64-bit values the service protocol takes.
constexpr std::uint64_t kLargestDeviceLength = std::numeric_limits<std::int64_t>::max();  // 2^63 − 1

// Accepts powers of two from 1 up to kMaximumAlignment; 1 passes because 1 & 0 is 0, while 6 fails
// because 6 & 5 is 4.
bool isValidAlignment(std::int64_t alignment) {
  return alignment >= 1 && alignment <= DecodeClient::kMaximumAlignment && (alignment & (alignment - 1)) == 0;
}

// Skips zero on wrap-around, so an identifier is never 0: from the largest uint64 the counter
// wraps to 0 and is then bumped to 1.
std::uint64_t nextIdentifier(std::uint64_t& counter) {
  ++counter;
  if (counter == 0) counter = 1;
  return counter;
}

// Takes the active connection out of the client and, when the device was handed over on it,
// forgets that hand-over; what becomes of the connection's activities is the caller's business.
std::shared_ptr<DecodeConnection> detachActive(std::shared_ptr<DecodeConnection>& connection,
                                               std::optional<std::uint64_t>& activeToken, DecodeClientState& state,
                                               std::uint64_t token) {
  auto detached = std::move(connection);
  connection.reset();
  activeToken.reset();
  // The shared state is cleared only if it records a hand-over on this very token; a state that
  // belongs to another connection is left alone.
  if (state.connectionToken == token) {
    state.connectionToken.reset();
    state.connectionGeneration.reset();
    state.deviceReady = false;
  }
  return detached;
}

// The service's copy of a descriptor we keep: it owns what crosses the connection.
UniqueFd duplicateForSending(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// An empty reply that still hands the caller the drain of the request it came from.
DecodeClient::MetadataOutcome emptyMetadata(std::shared_ptr<DecodeRequestDrain> drain) {
  DecodeClient::MetadataOutcome outcome;
  outcome.serviceDrain = std::move(drain);
  return outcome;
}

DecodeClient::ThumbnailOutcome emptyThumbnail(std::shared_ptr<DecodeRequestDrain> drain) {
  DecodeClient::ThumbnailOutcome outcome;
  outcome.serviceDrain = std::move(drain);
  return outcome;
}

}  // namespace

// For work that never reached the service: the drain is already terminal.
DecodeClient::ThumbnailOutcome DecodeClient::ThumbnailOutcome::completed(std::optional<Bitmap> bitmap,
                                                                         std::optional<Date> date) {
  return ThumbnailOutcome{std::move(bitmap), date, DecodeRequestDrain::alreadyTerminal()};
}

std::shared_ptr<DecodeClient> DecodeClient::make(std::shared_ptr<DiagnosticRecording> diagnostics,
                                                 Configuration configuration) {
  return LiveDecodeClient::make(std::move(diagnostics), std::move(configuration));
}

std::shared_ptr<LiveDecodeClient> LiveDecodeClient::make(std::shared_ptr<DiagnosticRecording> diagnostics,
                                                         Configuration configuration) {
  // The ConstructionKey is supplied only here, so the client is always owned by a shared_ptr,
  // which weak_from_this in the handlers below requires.
  return std::make_shared<LiveDecodeClient>(ConstructionKey{}, std::move(diagnostics), std::move(configuration));
}

// Each injectable dependency falls back to production behaviour when it is absent. The limits are
// clamped: at least one lost connection before giving up, a first delay of at least 1 ms, and a
// longest delay never below the first. For example, 0 and 0 become 1 ms and 1 ms.
LiveDecodeClient::LiveDecodeClient(ConstructionKey, std::shared_ptr<DiagnosticRecording> diagnostics,
                                   Configuration configuration)
    : timeout_(configuration.timeout),
      connectionFactory_(configuration.connectionFactory ? std::move(configuration.connectionFactory)
                                                         : LiveDecodeConnection::defaultFactory()),
      diagnostics_(std::move(diagnostics)),
      processSupervisor_(configuration.processSupervisor
                             ? std::move(configuration.processSupervisor)
                             : DecodeTimeoutSupervisor::production(configuration.supervisionGrace)),
      processIdentifier_(
          configuration.processIdentifier
              ? std::move(configuration.processIdentifier)
              : std::function<pid_t(DecodeConnection&)>([](DecodeConnection& c) { return c.processIdentifier(); })),
      connectionsBeforeGivingUp_(std::max<std::int64_t>(1, configuration.connectionsBeforeGivingUp)),
      firstRetryDelay_(std::max(std::chrono::milliseconds(1), configuration.firstRetryDelay)),
      longestRetryDelay_(std::max(firstRetryDelay_, configuration.longestRetryDelay)),
      now_(configuration.now ? std::move(configuration.now)
                             : std::function<std::chrono::steady_clock::time_point()>(
                                   [] { return std::chrono::steady_clock::now(); })) {}

void LiveDecodeClient::record(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure) {
  if (diagnostics_) diagnostics_->record(DiagnosticRecord{event, failure, std::nullopt});
}

// A snapshot taken under lock_; activity counts are summed across all tokens, whether active or
// retiring.
DecodeClient::Bookkeeping LiveDecodeClient::bookkeeping() const {
  std::lock_guard lock(lock_);
  Bookkeeping result;
  for (const auto& [token, activities] : activitiesInFlight_) result.activitiesInFlight += activities.size();
  result.retiringConnections = retiringConnections_.size();
  for (const auto& [token, generation] : timedOutRetiringGenerations_) result.blockedGenerations.insert(generation);
  result.supervisions = supervisions_.size();
  result.hasConnection = connection_ != nullptr;
  result.state = state_;
  return result;
}

// True once consecutive losses reach the threshold; only noteServiceAnswered brings the count back
// to zero.
bool LiveDecodeClient::serviceUnavailable() const {
  std::lock_guard lock(lock_);
  return consecutiveLostConnections_ >= connectionsBeforeGivingUp_;
}

// ---- Giving up a service that does not start ---------------------------------------------------

void LiveDecodeClient::noteServiceLost(std::uint64_t connectionToken) {
  std::lock_guard lock(lock_);
  // Requests in flight on one connection all see it end: it counts once.
  if (lastLostConnectionToken_ && connectionToken <= *lastLostConnectionToken_) return;
  // Tokens grow with each connection, so keeping the highest one also ignores a late loss report
  // from an older connection.
  lastLostConnectionToken_ = connectionToken;
  // Saturates rather than overflows.
  if (consecutiveLostConnections_ < std::numeric_limits<std::int64_t>::max()) ++consecutiveLostConnections_;
  // A loss below the threshold adds no pause.
  if (consecutiveLostConnections_ < connectionsBeforeGivingUp_) return;
  // Every connection lost from here on, the retries included, doubles the pause.
  const bool givingUp = consecutiveLostConnections_ == connectionsBeforeGivingUp_;
  // With a threshold of 3, a first delay of 100 ms and a longest delay of 1 s, the third loss sets
  // 100 ms; later losses give 200, 400 and 800, and after that 1000 each time.
  retryDelay_ = givingUp ? firstRetryDelay_ : std::min(longestRetryDelay_, retryDelay_ * 2);
  // Starting new connections is refused until this instant, as checked by
  // mayStartConnectionLocked.
  nextConnectionAllowed_ = now_() + retryDelay_;
}

// Any reply clears the whole throttle: the count, the delay and the deadline.
void LiveDecodeClient::noteServiceAnswered() {
  std::lock_guard lock(lock_);
  consecutiveLostConnections_ = 0;
  retryDelay_ = std::chrono::milliseconds(0);
  nextConnectionAllowed_.reset();
}

// Caller holds lock_; with no deadline set, a connection may start at once.
bool LiveDecodeClient::mayStartConnectionLocked() const {
  return !nextConnectionAllowed_ || now_() >= *nextConnectionAllowed_;
}

// ---- Device --------------------------------------------------------------------------------

void LiveDecodeClient::resetDeviceLocked(std::uint64_t generation) {
  // An older generation than the one already prepared changes nothing. An equal or newer one
  // forgets the hand-over, so the next connection must send the device again.
  if (!state_.preparedGeneration || *state_.preparedGeneration <= generation) {
    state_.preparedGeneration = generation;
    state_.connectionToken.reset();
    state_.connectionGeneration.reset();
    state_.deviceReady = false;
  }
}

// Rejects generation 0, a bad alignment, and a zero or oversized length before duplicating. Any
// rejection records a descriptor failure and resets under the same generation, so the previous
// device stops being served.
bool LiveDecodeClient::prepare(int fd, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation) {
  std::optional<UniqueFd> duplicate;
  if (generation != 0 && isValidAlignment(alignment) && deviceLength != 0 && deviceLength <= kLargestDeviceLength) {
    auto guarded = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(fd);
    if (guarded) duplicate = std::move(*guarded);
  }
  if (!duplicate) {
    record(DiagnosticEvent::xpcClientRejected, DiagnosticFailureKind::descriptor);
    reset(generation);
    return false;
  }

  std::shared_ptr<DecodeConnection> retired;
  std::shared_ptr<UniqueFd> previousHandle;
  {
    std::lock_guard lock(lock_);
    if (generation < automaticGeneration_) return false;  // the duplicate closes on the way out
    // Equal generations are accepted, so preparing again under the same generation replaces the
    // device.
    automaticGeneration_ = generation;
    // The old connection's service holds the old device, so it is retired. A connection with
    // activities in flight stays parked as retiring, and null comes back here.
    retired = retireCurrentConnectionLocked();
    // The previous handle lives on in a local until the function returns, after lock_ is released.
    previousHandle = std::exchange(deviceHandle_, std::make_shared<UniqueFd>(std::move(*duplicate)));
    deviceAlignment_ = alignment;
    deviceLength_ = deviceLength;
    deviceGeneration_ = generation;
    // Failures are logged once per key; a new device starts with an empty set.
    recordedFailures_.clear();
    resetDeviceLocked(generation);
  }
  // Invalidated outside the lock, because the invalidation handler set in readyConnection enters
  // connectionDropped, which takes lock_.
  if (retired) retired->invalidate();
  record(DiagnosticEvent::xpcClientPrepared);
  return true;
}

// Clears the device under a generation no older than the last one seen. Length 0 and no generation
// make readyConnection refuse every request until prepare is called.
void LiveDecodeClient::reset(std::uint64_t generation) {
  std::shared_ptr<DecodeConnection> retired;
  std::shared_ptr<UniqueFd> previousHandle;
  {
    std::lock_guard lock(lock_);
    if (generation < automaticGeneration_) return;
    automaticGeneration_ = generation;
    retired = retireCurrentConnectionLocked();
    previousHandle = std::move(deviceHandle_);
    deviceAlignment_ = 1;
    deviceLength_ = 0;
    deviceGeneration_.reset();
    recordedFailures_.clear();
    resetDeviceLocked(generation);
  }
  if (retired) retired->invalidate();
  record(DiagnosticEvent::xpcClientReset);
}

// ---- Connection and hand-off -----------------------------------------------------------------

std::optional<LiveDecodeClient::ReadyConnection> LiveDecodeClient::readyConnection(std::uint64_t generation) {
  // Returns a connection whose service holds the current device, or nullopt. The connection is
  // picked or created under the lock, while the blocking hand-off runs after the lock is released.
  ReadyConnection ready{};
  DecodeClientState snapshot;
  bool created = false;
  {
    std::lock_guard lock(lock_);
    // Refuses a generation other than the prepared device's, and also any generation blocked by a
    // retiring connection that may still be busy.
    if (deviceGeneration_ != generation || !deviceHandle_ || deviceLength_ == 0) return std::nullopt;
    for (const auto& [token, blocked] : timedOutRetiringGenerations_) {
      if (blocked == generation) return std::nullopt;
    }
    if (connection_) {
      if (!activeConnectionToken_) return std::nullopt;
      ready.connection = connection_;
      ready.token = *activeConnectionToken_;
    } else {
      // A service given up is not started again for every request: one try per pause.
      if (!mayStartConnectionLocked()) return std::nullopt;
      // The token names this connection in every later check. The handlers capture the token
      // rather than the connection, so a late callback from a replaced connection is recognised.
      const std::uint64_t token = nextIdentifier(nextConnectionToken_);
      auto connection = connectionFactory_();
      if (!connection) return std::nullopt;
      // Weak references keep the connection's handlers from keeping the client alive.
      std::weak_ptr<LiveDecodeClient> weak = weak_from_this();
      connection->setInvalidationHandler([weak, token] {
        if (auto self = weak.lock()) self->connectionDropped(token, DiagnosticEvent::xpcConnectionInvalidated, false);
      });
      connection->setInterruptionHandler([weak, token](bool serviceExited) {
        if (auto self = weak.lock()) {
          self->connectionDropped(token, DiagnosticEvent::xpcConnectionInterrupted, serviceExited);
        }
      });
      connection->resume();
      connection_ = connection;
      activeConnectionToken_ = token;
      // Ties the new connection to the state only if this generation is the prepared one;
      // deviceReady stays false until handOff succeeds.
      if (state_.preparedGeneration == generation) {
        state_.connectionToken = token;
        state_.connectionGeneration = generation;
        state_.deviceReady = false;
      }
      ready.connection = std::move(connection);
      ready.token = token;
      created = true;
    }
    ready.generation = generation;
    ready.deviceLength = deviceLength_;
    snapshot = state_;
  }

  if (created) record(DiagnosticEvent::xpcConnectionCreated);
  // Fast path: the device has already reached the service on this very connection.
  if (snapshot.deviceReady && snapshot.preparedGeneration == generation &&
      snapshot.connectionGeneration == generation && snapshot.connectionToken == ready.token) {
    return ready;
  }

  // Concurrent callers may both get here. handOff serialises on setupLock_, so the second caller
  // finds deviceReady set and sends nothing.
  auto result = handOff(ready);
  if (auto* done = std::get_if<ConnectionSetupResult::Ready>(&result.value)) {
    // Success is logged only by the call that actually sent the device, and only while that
    // connection is still current.
    if (isCurrent(done->ready) && done->completedHandoff) record(DiagnosticEvent::xpcDeviceHandoffSucceeded);
    if (isCurrent(done->ready)) return done->ready;
    return std::nullopt;
  }
  if (auto* failed = std::get_if<ConnectionSetupResult::Failed>(&result.value)) {
    recordFailureOnce(DiagnosticEvent::xpcDeviceHandoffFailed, failed->failure, failed->ready);
    // A hand-off that timed out belongs to the supervision of a hung service, not to a start.
    if (failed->failure != DiagnosticFailureKind::timeout) noteServiceLost(failed->ready.token);
    // A drain that is not terminal means the service may still hold the descriptor. The generation
    // is then blocked and the process supervised until the request ends.
    const bool terminal = failed->drain->isTerminal();
    invalidate(failed->ready, !terminal);
    if (!terminal) superviseUnresolvedConnection(failed->ready.connection, failed->ready.token);
  }
  return std::nullopt;
}

// Sends the device descriptor with its alignment, length and generation, then waits up to timeout_
// for the service to accept it. Stale means the connection or device changed under the caller;
// Failed carries the failure kind and the drain for the caller to retire.
LiveDecodeClient::ConnectionSetupResult LiveDecodeClient::handOff(const ReadyConnection& ready) {
  std::lock_guard setup(setupLock_);
  std::int64_t alignment = 1;
  std::shared_ptr<UniqueFd> handle;
  std::uint64_t deviceLength = 0;
  {
    std::lock_guard lock(lock_);
    // Checked again under the lock, since prepare, reset or a drop may have happened since
    // readyConnection released it.
    if (connection_ != ready.connection || activeConnectionToken_ != ready.token ||
        deviceGeneration_ != ready.generation || !deviceHandle_) {
      return {ConnectionSetupResult::Stale{}};
    }
    if (state_.deviceReady && state_.preparedGeneration == ready.generation &&
        state_.connectionGeneration == ready.generation && state_.connectionToken == ready.token) {
      ReadyConnection current = ready;
      current.deviceLength = deviceLength_;
      return {ConnectionSetupResult::Ready{current, false}};
    }
    alignment = deviceAlignment_;
    // The handle is shared, so its descriptor stays open while it is duplicated outside the lock,
    // even if prepare replaces it in the meantime.
    handle = deviceHandle_;
    deviceLength = deviceLength_;
  }
  ReadyConnection handedOver = ready;
  handedOver.deviceLength = deviceLength;

  auto box = std::make_shared<OneShotDecodeReply<bool>>();
  (void)box->armTimeout(timeout_);
  // The hand-off counts as an activity without needing a ready device, so retiring the connection
  // waits while the service may still hold the descriptor.
  auto drain = beginActivity(handedOver, false);
  if (!drain) return {ConnectionSetupResult::Stale{}};

  // The service gets its own close-on-exec duplicate, and the client's handle stays open for later
  // connections.
  UniqueFd device = duplicateForSending(handle->get());
  if (!device) {
    // Nothing reached the service.
    (void)drain->markServiceTerminal();
    return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::unavailable, drain}};
  }
  // A connection error resolves the box as a transport error, so the wait below ends on it rather
  // than lasting until the timeout.
  auto proxy = ready.connection->remoteProxy([box] { (void)box->resolve(DecodeReplyResult<bool>::transportError()); });
  // The drain is left open here, so readyConnection blocks the generation and supervises the
  // connection.
  if (!proxy) return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::interruption, drain}};
  // The reply marks the drain terminal before it resolves the box, so the service is known to be
  // done before the waiter goes on.
  proxy->setDevice(std::move(device), alignment, deviceLength, ready.generation, [drain, box](bool accepted) {
    (void)drain->markServiceTerminal();
    (void)box->resolve(DecodeReplyResult<bool>::reply(accepted));
  });
  proxy.reset();

  const auto result = box->wait(timeout_);
  if (result.isTransportError()) {
    return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::interruption, drain}};
  }
  if (result.isTimedOut()) return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::timeout, drain}};
  // The service answered false, meaning it refused the device.
  if (!*result.replyValue()) {
    return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::unavailable, drain}};
  }

  {
    std::lock_guard lock(lock_);
    // Rechecked after the wait: if the connection, the device or the prepared state changed during
    // it, the accepted device is no use and counts as unavailable.
    if (connection_ != ready.connection || activeConnectionToken_ != ready.token ||
        deviceGeneration_ != ready.generation || state_.preparedGeneration != ready.generation ||
        state_.connectionGeneration != ready.generation || state_.connectionToken != ready.token) {
      return {ConnectionSetupResult::Failed{handedOver, DiagnosticFailureKind::unavailable, drain}};
    }
    // From now on, beginActivity lets through requests that need a ready device.
    state_.deviceReady = true;
  }

  // The identity is captured while the service is known to be running, so later supervision names
  // this process instead of resolving a process id afresh.
  if (auto identity = processSupervisor_->verifiedIdentity(processIdentifier_(*ready.connection))) {
    std::lock_guard lock(lock_);
    if (connection_ == ready.connection && activeConnectionToken_ == ready.token) {
      verifiedProcessIdentities_[ready.token] = *identity;
    }
  }
  return {ConnectionSetupResult::Ready{handedOver, true}};
}

// Same connection and token, same device generation, and a completed hand-off recorded for exactly
// that token and generation.
bool LiveDecodeClient::isCurrentLocked(const ReadyConnection& ready) const {
  return connection_ == ready.connection && activeConnectionToken_ == ready.token &&
         deviceGeneration_ == ready.generation && state_.deviceReady && state_.preparedGeneration == ready.generation &&
         state_.connectionGeneration == ready.generation && state_.connectionToken == ready.token;
}

bool LiveDecodeClient::isCurrent(const ReadyConnection& ready) const {
  std::lock_guard lock(lock_);
  return isCurrentLocked(ready);
}

void LiveDecodeClient::recordFailureOnce(DiagnosticEvent event, DiagnosticFailureKind failure,
                                         const ReadyConnection& ready) {
  // For example, repeated timeouts on token 5 of generation 3 give the same key and log once,
  // while a different failure kind logs again.
  const std::string key = fmt::format("{}:{}:{}:{}", ready.generation, ready.token, loggedName(event), text(failure));
  {
    std::lock_guard lock(lock_);
    // A failure on a connection that is no longer active is dropped without logging.
    if (connection_ != ready.connection || activeConnectionToken_ != ready.token ||
        deviceGeneration_ != ready.generation) {
      return;
    }
    // The set is cleared by prepare, by reset, by invalidating the active connection and by each
    // drop, after which the same failure may log again.
    if (!recordedFailures_.insert(key).second) return;
  }
  record(event, failure);
}

// ---- Activities and retirement ----------------------------------------------------------------

std::shared_ptr<DecodeRequestDrain> LiveDecodeClient::beginActivity(const ReadyConnection& ready,
                                                                    bool requiresReadyDevice) {
  // Registers a request under its connection's token and returns its drain, whose callback runs
  // finishActivity. Nullptr means the connection or device changed, or, when requiresReadyDevice
  // is set, the hand-off is not done.
  std::lock_guard lock(lock_);
  if (connection_ != ready.connection || activeConnectionToken_ != ready.token ||
      deviceGeneration_ != ready.generation) {
    return nullptr;
  }
  if (requiresReadyDevice &&
      !(state_.deviceReady && state_.preparedGeneration == ready.generation &&
        state_.connectionGeneration == ready.generation && state_.connectionToken == ready.token)) {
    return nullptr;
  }
  const std::uint64_t identifier = nextIdentifier(nextActivityIdentifier_);
  auto& activities = activitiesInFlight_[ready.token];
  // An identifier repeats only after the 64-bit counter wraps; a live drain is never overwritten.
  if (activities.contains(identifier)) return nullptr;
  std::weak_ptr<LiveDecodeClient> weak = weak_from_this();
  const std::uint64_t token = ready.token;
  // The drain holds only a weak reference to the client, so finishing after the client is gone
  // does nothing.
  auto drain = DecodeRequestDrain::make([weak, token, identifier] {
    if (auto self = weak.lock()) self->finishActivity(token, identifier);
  });
  activities.emplace(identifier, drain);
  // The latest generation using this token, which connectionDropped blocks if the service may
  // still be busy.
  activityGenerations_[token] = ready.generation;
  return drain;
}

// Removing a token's last activity releases everything kept for that token: a retiring connection
// is invalidated, its blocked generation is freed and its supervision is cancelled. While other
// activities remain, it returns at once.
void LiveDecodeClient::finishActivity(std::uint64_t connectionToken, std::uint64_t activityIdentifier) {
  std::shared_ptr<DecodeConnection> retiring;
  std::shared_ptr<DecodeTimeoutSupervision> supervision;
  {
    std::lock_guard lock(lock_);
    auto found = activitiesInFlight_.find(connectionToken);
    if (found != activitiesInFlight_.end()) {
      found->second.erase(activityIdentifier);
      if (!found->second.empty()) return;
      activitiesInFlight_.erase(found);
    }
    // Also reached when no activities are recorded for the token, and then it clears that token's
    // bookkeeping in the same way.
    activityGenerations_.erase(connectionToken);
    if (auto r = retiringConnections_.find(connectionToken); r != retiringConnections_.end()) {
      retiring = std::move(r->second);
      retiringConnections_.erase(r);
    }
    timedOutRetiringGenerations_.erase(connectionToken);
    supervisionTokens_.erase(connectionToken);
    if (auto s = supervisions_.find(connectionToken); s != supervisions_.end()) {
      supervision = std::move(s->second);
      supervisions_.erase(s);
    }
    // The active connection keeps its verified identity for any later supervision.
    if (activeConnectionToken_ != connectionToken) verifiedProcessIdentities_.erase(connectionToken);
  }
  // Both calls run outside lock_, as with every invalidation in this client.
  if (supervision) supervision->cancel();
  if (retiring) retiring->invalidate();
}

// Caller holds lock_. Detaches the active connection; if it still has activities, it is parked as
// retiring and nullptr is returned, so finishActivity invalidates it later. Otherwise its
// bookkeeping is dropped, and the caller invalidates the returned connection after unlocking.
std::shared_ptr<DecodeConnection> LiveDecodeClient::retireCurrentConnectionLocked() {
  if (!connection_ || !activeConnectionToken_) {
    connection_.reset();
    activeConnectionToken_.reset();
    return nullptr;
  }
  const std::uint64_t token = *activeConnectionToken_;
  auto connection = detachActive(connection_, activeConnectionToken_, state_, token);
  if (auto found = activitiesInFlight_.find(token); found != activitiesInFlight_.end() && !found->second.empty()) {
    retiringConnections_[token] = std::move(connection);
    return nullptr;
  }
  activitiesInFlight_.erase(token);
  activityGenerations_.erase(token);
  verifiedProcessIdentities_.erase(token);
  return connection;
}

// With blockReplacementUntilDrain set and activities in flight, the request's generation is
// blocked until finishActivity frees it. The connection is retired only if it is still the active
// one.
void LiveDecodeClient::invalidate(const ReadyConnection& ready, bool blockReplacementUntilDrain) {
  std::shared_ptr<DecodeConnection> retired;
  {
    std::lock_guard lock(lock_);
    if (blockReplacementUntilDrain) {
      if (auto found = activitiesInFlight_.find(ready.token);
          found != activitiesInFlight_.end() && !found->second.empty()) {
        timedOutRetiringGenerations_[ready.token] = ready.generation;
      }
    }
    if (activeConnectionToken_ == ready.token && connection_ == ready.connection) {
      retired = retireCurrentConnectionLocked();
      recordedFailures_.clear();
    }
  }
  if (retired) retired->invalidate();
}

// Handles four cases: active without activities is invalidated now; active with activities is
// parked as retiring; retiring without activities is invalidated now; retiring with activities is
// kept. With activities in flight, a verified service end completes every drain, and otherwise the
// connection goes to supervision.
void LiveDecodeClient::connectionDropped(std::uint64_t token, DiagnosticEvent event, bool verifiedServiceTerminal) {
  std::shared_ptr<DecodeConnection> toInvalidate;
  std::shared_ptr<DecodeConnection> toSupervise;
  std::vector<std::shared_ptr<DecodeRequestDrain>> drains;
  bool active = false;
  {
    std::lock_guard lock(lock_);
    active = activeConnectionToken_ == token;
    const bool retiring = retiringConnections_.contains(token);
    std::size_t inFlight = 0;
    if (auto found = activitiesInFlight_.find(token); found != activitiesInFlight_.end()) {
      inFlight = found->second.size();
    }
    // An unknown or finished token means a late callback, which does nothing.
    if (!active && !retiring && inFlight == 0) return;

    const auto detach = [&] { return detachActive(connection_, activeConnectionToken_, state_, token); };
    // Blocks the token's generation, so no new connection serves that device while the old service
    // may still be working on it.
    const auto block = [&] {
      if (auto generation = activityGenerations_.find(token); generation != activityGenerations_.end()) {
        timedOutRetiringGenerations_[token] = generation->second;
      }
    };

    std::shared_ptr<DecodeConnection> unresolved;
    if (active && inFlight == 0) {
      toInvalidate = detach();
      activityGenerations_.erase(token);
      verifiedProcessIdentities_.erase(token);
    } else if (active) {
      block();
      unresolved = detach();
      retiringConnections_[token] = unresolved;
    } else if (inFlight == 0) {
      toInvalidate = std::move(retiringConnections_[token]);
      retiringConnections_.erase(token);
    } else {
      block();
      if (auto found = retiringConnections_.find(token); found != retiringConnections_.end())
        unresolved = found->second;
    }
    if (inFlight > 0) {
      if (verifiedServiceTerminal) {
        // A confirmed exit means no reply will ever come, so every drain of the token is collected
        // to be completed.
        for (const auto& [identifier, drain] : activitiesInFlight_[token]) drains.push_back(drain);
      } else {
        toSupervise = std::move(unresolved);
      }
    }
    recordedFailures_.clear();
  }
  // The connection in use went away on its own: a service that dies as it starts can end
  // before its hand-off even looks, and must still count towards giving it up.
  if (active) noteServiceLost(token);
  record(event);
  // Drains are marked after unlocking, because their callbacks run finishActivity, which takes
  // lock_.
  for (const auto& drain : drains) (void)drain->markServiceTerminal();
  if (toSupervise) superviseUnresolvedConnection(toSupervise, token);
  if (toInvalidate) toInvalidate->invalidate();
}

// Arms at most one supervision per token, and only while the token has activities;
// supervisionTokens_ claims the token under the lock, so concurrent callers arm it once.
void LiveDecodeClient::superviseUnresolvedConnection(const std::shared_ptr<DecodeConnection>& connection,
                                                     std::uint64_t token) {
  std::optional<DecodeServiceProcessIdentity> verified;
  {
    std::lock_guard lock(lock_);
    auto found = activitiesInFlight_.find(token);
    if (found == activitiesInFlight_.end() || found->second.empty()) return;
    if (!supervisionTokens_.insert(token).second) return;
    if (auto identity = verifiedProcessIdentities_.find(token); identity != verifiedProcessIdentities_.end()) {
      verified = identity->second;
    }
  }

  // A service that never started, or whose process has already ended, is done with every
  // request: no supervision is needed to learn that.
  if (connection->waitForServiceExit(0.0)) {
    // The zero wait only checks. A service already gone has every drain completed through
    // connectionDropped.
    connectionDropped(token, DiagnosticEvent::xpcConnectionInterrupted, true);
    return;
  }

  std::weak_ptr<LiveDecodeClient> weak = weak_from_this();
  auto onVerifiedExit = [weak, token] {
    if (auto self = weak.lock()) self->connectionDropped(token, DiagnosticEvent::xpcConnectionInterrupted, true);
  };
  // The connection names the very process it started (its pidfd), so its exit is confirmed
  // there rather than by a process id that could be reused.
  std::weak_ptr<DecodeConnection> weakConnection = connection;
  DecodeExitConfirmation confirmExit = [weakConnection](const DecodeServiceProcessIdentity&, double timeout) {
    auto strong = weakConnection.lock();
    return strong ? strong->waitForServiceExit(timeout) : false;
  };

  std::shared_ptr<DecodeTimeoutSupervision> supervision;
  // Uses a process identity recorded at hand-off if there is one. Otherwise the process id is
  // looked up now, together with a resolver that tries again within kIdentityResolutionTimeout
  // through a weak supervisor.
  if (verified) {
    supervision = processSupervisor_->arm(verified, {}, std::move(onVerifiedExit), std::move(confirmExit));
  } else {
    const pid_t pid = processIdentifier_(*connection);
    std::weak_ptr<DecodeTimeoutSupervisor> supervisor = processSupervisor_;
    supervision = processSupervisor_->arm(
        processSupervisor_->verifiedIdentity(pid),
        [supervisor, pid]() -> std::optional<DecodeServiceProcessIdentity> {
          auto strong = supervisor.lock();
          if (!strong) return std::nullopt;
          return strong->resolveVerifiedIdentity(pid, DecodeTimeoutSupervisor::kIdentityResolutionTimeout);
        },
        std::move(onVerifiedExit), std::move(confirmExit));
  }

  {
    // Arming ran outside the lock, so the activities may have finished in the meantime.
    // finishActivity has then dropped the claim, and this supervision is cancelled instead of
    // stored.
    std::lock_guard lock(lock_);
    auto found = activitiesInFlight_.find(token);
    if (supervisionTokens_.contains(token) && found != activitiesInFlight_.end() && !found->second.empty()) {
      supervisions_[token] = supervision;
      return;
    }
    supervisionTokens_.erase(token);
  }
  supervision->cancel();
}

// ---- Requests ----------------------------------------------------------------------------------

void LiveDecodeClient::abandonRequest(DiagnosticEvent event, DiagnosticFailureKind failure,
                                      const ReadyConnection& ready, const std::shared_ptr<DecodeRequestDrain>& drain,
                                      bool recordOnlyIfCurrent) {
  // When recordOnlyIfCurrent is set, a connection replaced meanwhile is not logged. In every case
  // the connection is retired with its generation blocked, and supervised while the drain is open.
  if (!recordOnlyIfCurrent || isCurrent(ready)) recordFailureOnce(event, failure, ready);
  invalidate(ready, true);
  if (!drain->isTerminal()) superviseUnresolvedConnection(ready.connection, ready.token);
}

// What exchange hands back: the connection used, the drain, the reply memory kept alive for
// reading, and the reply if one arrived while the connection was current.
template <class Reply>
struct LiveDecodeClient::Exchange {
  ReadyConnection ready;
  std::shared_ptr<DecodeRequestDrain> drain;
  std::shared_ptr<HostDecodeReplyMemory> memory;
  std::optional<Reply> reply;  // absent: the request ended empty
};

// The common path of every request: get a ready connection, allocate reply memory of the given
// capacity, register an activity, send through send, then wait up to timeout_. Nullopt means
// nothing was sent, while an Exchange without a reply means the request failed after it began or
// its connection stopped being current.
template <class Reply, class Send>
std::optional<LiveDecodeClient::Exchange<Reply>> LiveDecodeClient::exchange(const DecodeRange& range,
                                                                            std::uint64_t generation,
                                                                            std::int64_t capacity,
                                                                            DiagnosticEvent failureEvent, Send&& send) {
  auto ready = readyConnection(generation);
  if (!ready) return std::nullopt;
  // The range is checked against this device's real length, beyond the bound the callers already
  // checked.
  if (!range.isValid(ready->deviceLength)) return std::nullopt;

  auto made = HostDecodeReplyMemory::make(capacity);
  if (!made) return std::nullopt;
  std::shared_ptr<HostDecodeReplyMemory> memory = std::move(*made);
  // The service gets its own duplicate of the reply memory's descriptor.
  UniqueFd sendable = duplicateForSending(memory->descriptor());
  if (!sendable) return std::nullopt;

  auto box = std::make_shared<OneShotDecodeReply<Reply>>();
  (void)box->armTimeout(timeout_);
  // Memory is allocated before the activity is registered, so a failed allocation leaves no
  // activity to finish.
  auto drain = beginActivity(*ready, true);
  if (!drain) return std::nullopt;

  Exchange<Reply> done{*ready, drain, memory, std::nullopt};
  auto proxy =
      ready->connection->remoteProxy([box] { (void)box->resolve(DecodeReplyResult<Reply>::transportError()); });
  if (!proxy) {
    // A missing proxy counts as a lost service. The connection is retired and supervised, since
    // its drain never gets a reply.
    noteServiceLost(ready->token);
    recordFailureOnce(failureEvent, DiagnosticFailureKind::interruption, *ready);
    invalidate(*ready, true);
    superviseUnresolvedConnection(ready->connection, ready->token);
    return done;
  }
  // Keeps the memory alive until the service is done with it, even if the waiter gives up first.
  drain->retainReplyMemoryThroughServiceTerminal(memory);
  send(*proxy, *ready, std::move(sendable), [drain, box](const Reply& reply) {
    // The service is done with the memory before the waiter may read it.
    (void)drain->markServiceTerminal();
    (void)box->resolve(DecodeReplyResult<Reply>::reply(reply));
  });
  proxy.reset();

  const auto result = box->wait(timeout_);
  // Read right after the wait; a reply that arrives for a connection replaced during the wait is
  // discarded below.
  const bool current = isCurrent(*ready);
  if (result.isTransportError()) {
    noteServiceLost(ready->token);
    abandonRequest(failureEvent, DiagnosticFailureKind::interruption, *ready, drain, true);
    return done;
  }
  if (result.isTimedOut()) {
    // A timeout does not count as a lost connection: the hung service is left to supervision
    // rather than counted towards giving up.
    abandonRequest(failureEvent, DiagnosticFailureKind::timeout, *ready, drain, true);
    return done;
  }
  // Any reply, even one for a stale connection, shows that the service runs, and so it clears the
  // throttle.
  noteServiceAnswered();
  if (current) done.reply = *result.replyValue();
  return done;
}

DecodeClient::ThumbnailOutcome LiveDecodeClient::decodeThumbnailRequest(const DecodeRange& range, std::string_view ext,
                                                                        std::int64_t maxPixel,
                                                                        std::uint64_t generation) {
  const auto refused = [] { return ThumbnailOutcome::completed(std::nullopt, std::nullopt); };
  // These checks run before any connection is used, and a refused request returns an already
  // terminal drain.
  if (!range.isValid(kLargestDeviceLength) || !DecodeBounds::validExtension(ext) || maxPixel < 1 ||
      maxPixel > kMaximumPixel) {
    return refused();
  }
  // Room for a square of maxPixel per side at four bytes per pixel: 256 gives 262144 bytes.
  const std::int64_t capacity = maxPixel * maxPixel * 4;
  auto done = exchange<ThumbnailReply>(
      range, generation, capacity, DiagnosticEvent::xpcThumbnailFailed,
      [&](DecodeServiceProtocol& proxy, const ReadyConnection& ready, UniqueFd sendable, auto answer) {
        proxy.decodeThumbnail(ready.generation, static_cast<std::int64_t>(range.offset),
                              static_cast<std::int64_t>(range.size), std::string(ext), maxPixel,
                              DecodeExtents::encode(range.extents), std::move(sendable), capacity,
                              [answer](std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                                       double dateSeconds, bool hasDate) {
                                answer(ThumbnailReply{width, height, bytesPerRow, dateSeconds, hasDate});
                              });
      });
  // Nothing was sent, so the refused outcome with its terminal drain is right here.
  if (!done) return refused();
  if (!done->reply) return emptyThumbnail(done->drain);

  const ThumbnailReply& reply = *done->reply;
  const auto& memory = done->memory;
  // The sizes are used only if they describe packed rows that fit both the capacity and the
  // memory. For example, width 100 needs bytesPerRow 400, and height 50 then needs 20000 bytes.
  const bool valid = reply.width >= 1 && reply.height >= 1 && reply.width <= maxPixel && reply.height <= maxPixel &&
                     reply.bytesPerRow == 4 * reply.width && reply.bytesPerRow * reply.height <= capacity &&
                     reply.bytesPerRow * reply.height <= memory->logicalCapacity();
  if (valid) {
    const auto count = static_cast<std::size_t>(reply.bytesPerRow * reply.height);
    const auto mapping = memory->mapping();
    // Pixels are copied out of the shared mapping into the bitmap's own bytes.
    Bitmap bitmap{Bytes(mapping.begin(), mapping.begin() + static_cast<std::ptrdiff_t>(count)), reply.width,
                  reply.height, reply.bytesPerRow};
    return ThumbnailOutcome{std::move(bitmap), DecodeReplyValidator::boundedDate(reply.dateSeconds, reply.hasDate),
                            done->drain};
  }
  // An all-zero reply counts as no thumbnail and is not logged.
  if (reply == ThumbnailReply{0, 0, 0, 0.0, false}) return emptyThumbnail(done->drain);
  // Any other invalid reply is malformed. It is logged once, and the connection is retired without
  // blocking its generation, since the service did answer.
  recordFailureOnce(DiagnosticEvent::xpcThumbnailFailed, DiagnosticFailureKind::malformedReply, done->ready);
  invalidate(done->ready, false);
  return emptyThumbnail(done->drain);
}

// Model and serial texts are read from the shared memory using the lengths given in the reply.
DecodeClient::MetadataOutcome LiveDecodeClient::readMetadataRequest(const DecodeRange& range, std::string_view ext,
                                                                    std::uint64_t generation) {
  const auto refused = [] { return emptyMetadata(DecodeRequestDrain::alreadyTerminal()); };
  if (!range.isValid(kLargestDeviceLength) || !DecodeBounds::validExtension(ext)) return refused();
  constexpr std::int64_t capacity = DecodeReplyValidator::kMetadataReplyCapacity;
  auto done = exchange<MetadataReply>(
      range, generation, capacity, DiagnosticEvent::xpcMetadataFailed,
      [&](DecodeServiceProtocol& proxy, const ReadyConnection& ready, UniqueFd sendable, auto answer) {
        proxy.readMetadata(ready.generation, static_cast<std::int64_t>(range.offset),
                           static_cast<std::int64_t>(range.size), std::string(ext),
                           DecodeExtents::encode(range.extents), std::move(sendable), capacity,
                           [answer](std::int64_t modelLength, std::int64_t serialLength, double dateSeconds,
                                    bool hasDate, std::int8_t integrity) {
                             answer(MetadataReply{modelLength, serialLength, dateSeconds, hasDate, integrity});
                           });
      });
  if (!done) return refused();
  if (!done->reply) return emptyMetadata(done->drain);

  const MetadataReply& reply = *done->reply;
  // The outcome is built only if the fields can be extracted and validMetadata accepts them
  // together with the integrity value.
  auto fields = DecodeReplyValidator::metadataFields(done->memory->reply(), reply.modelLength, reply.serialLength,
                                                     reply.integrity);
  if (fields && DecodeReplyValidator::validMetadata(reply.integrity, fields->model, fields->serial)) {
    MetadataOutcome outcome;
    outcome.date = DecodeReplyValidator::boundedDate(reply.dateSeconds, reply.hasDate);
    outcome.model = std::move(fields->model);
    outcome.serial = std::move(fields->serial);
    outcome.integrity = reply.integrity;
    outcome.serviceDrain = done->drain;
    return outcome;
  }
  // Lengths and integrity of -1 with no date count as no metadata and are not logged.
  if (reply == MetadataReply{-1, -1, 0.0, false, -1}) return emptyMetadata(done->drain);
  // Any other rejected reply is malformed: it is logged once and its connection retired, as for
  // thumbnails.
  recordFailureOnce(DiagnosticEvent::xpcMetadataFailed, DiagnosticFailureKind::malformedReply, done->ready);
  invalidate(done->ready, false);
  return emptyMetadata(done->drain);
}

}  // namespace kestrune
