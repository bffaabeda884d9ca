/*
 * FakeDecodeService makes FakeDecodeConnections through its factory and keeps every one. Each
 * connection hands out a FakeDecodeProxy, which admits a call onto the connection, counts it with
 * the service, and then either queues the scripted answer or parks it until the test releases or
 * discards it. Interrupting or invalidating a connection calls the error handler of every call
 * admitted so far before its own handler is queued. exitProcess only wakes waitForServiceExit.
 * RecordingDiagnostics collects records under a mutex, and eventually polls a condition for the
 * tests.
 */
#pragma once
// A scripted decode service behind the client's connection interface, in this process: counts
// connections and calls, answers at once or holds a call until the test releases it, and plays
// the service process's exit.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "decode/decode_client.hpp"
#include "decode/decode_connection.hpp"
#include "platform/dispatch.hpp"
#include "shared/decode_reply_memory.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune::testing {

// Every member takes the mutex, so records may arrive from any thread. records returns a copy, so
// callers read it without holding the lock.
class RecordingDiagnostics final : public DiagnosticRecording {
 public:
  void record(const DiagnosticRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Counts records of the event. When a failure kind is given, only records whose failure equals
  // it are counted.
  std::size_t count(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) {
      if (r.event == event && (!failure || r.failure == failure)) ++n;
    }
    return n;
  }
  std::vector<DiagnosticRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticRecord> records_;
};

// Runs f until it is true or about ten seconds passed; a safety net, not a measurement.
inline bool eventually(const std::function<bool()>& f) {
  // 2000 polls 5 ms apart, then one last check after the loop, so a condition that turns true
  // during the final sleep still counts.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

struct FakeThumbnailAnswer {
  // Passed unchanged as the thumbnail reply's arguments. Nothing checks them against the pixel
  // bytes.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  double dateSeconds = 0.0;
  bool hasDate = false;
  Bytes pixels;  // written at offset 0 of the reply memory
};

struct FakeMetadataAnswer {
  // Lengths and integrity default to -1, which is what the fake answers unless a test sets them.
  std::int64_t modelLength = -1;
  std::int64_t serialLength = -1;
  double dateSeconds = 0.0;
  bool hasDate = false;
  std::int8_t integrity = -1;
  Bytes text;  // written at offset 0 of the reply memory
};

class FakeDecodeConnection;

// Keeps test-set answers, which are read at each call, counts calls, and owns the queue on which
// every answer runs.
class FakeDecodeService : public std::enable_shared_from_this<FakeDecodeService> {
 public:
  // Answers run on this queue, as replies run on a connection's reading thread.
  FakeDecodeService() : queue_(std::make_shared<ConcurrentQueue>("fake-decode-service")) {}

  // Read when setDevice arrives and sent back as its acceptance.
  bool acceptDevice = true;
  // When set, the answer to that kind of call waits in held_ until releaseHeld or discardHeld.
  bool holdSetDevice = false;
  bool holdRequests = false;
  FakeThumbnailAnswer thumbnail;
  FakeMetadataAnswer metadata;

  DecodeConnectionFactory factory();

  int connectionsMade() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  int setDeviceCalls() const {
    std::lock_guard lock(mutex_);
    return setDeviceCalls_;
  }
  int requestCalls() const {
    std::lock_guard lock(mutex_);
    return requestCalls_;
  }
  int heldCalls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }
  std::shared_ptr<FakeDecodeConnection> connection(int index) const {
    std::lock_guard lock(mutex_);
    // at() throws for an index not yet made.
    return connections_.at(static_cast<std::size_t>(index));
  }
  // Answers every held call now (late replies).
  void releaseHeld() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      // The list is taken out under the lock and queued after it, so no answer runs while mutex_
      // is held.
      held.swap(held_);
    }
    for (auto& answer : held) queue_->async(std::move(answer));
  }

  // The service process is gone: its held calls and their mappings go with it, unanswered.
  void discardHeld() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
  }

  // Lets go of every connection made, so that a test can see whether anything else still holds one.
  void forgetConnections() {
    // Declared before the lock, this vector is destroyed after the mutex is unlocked, so the
    // connections are released outside it.
    std::vector<std::shared_ptr<FakeDecodeConnection>> connections;
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }

  // Called by the connections.
  void countSetDevice() {
    std::lock_guard lock(mutex_);
    ++setDeviceCalls_;
  }
  void countRequest() {
    std::lock_guard lock(mutex_);
    ++requestCalls_;
  }
  // Held answers wait in held_; the rest go to the queue at once.
  void answer(bool hold, std::function<void()> reply) {
    if (hold) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
      return;
    }
    queue_->async(std::move(reply));
  }
  std::shared_ptr<ConcurrentQueue> queue() const { return queue_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ConcurrentQueue> queue_;
  std::vector<std::shared_ptr<FakeDecodeConnection>> connections_;
  std::vector<std::function<void()>> held_;
  int setDeviceCalls_ = 0;
  int requestCalls_ = 0;
};

// Its pid comes from the factory, and it hands out proxies that report each call back to the
// connection through admit.
class FakeDecodeConnection final : public DecodeConnection, public std::enable_shared_from_this<FakeDecodeConnection> {
 public:
  // The service keeps its connections for the test to reach; a connection must not keep its service in turn.
  FakeDecodeConnection(const std::shared_ptr<FakeDecodeService>& service, pid_t pid)
      : service_(service), queue_(service->queue()), pid_(pid) {}

  void setInterruptionHandler(InterruptionHandler handler) override {
    std::lock_guard lock(mutex_);
    interruption_ = std::move(handler);
  }
  void setInvalidationHandler(InvalidationHandler handler) override {
    std::lock_guard lock(mutex_);
    invalidation_ = std::move(handler);
  }
  void resume() override {}

  std::shared_ptr<DecodeServiceProtocol> remoteProxy(ErrorHandler errorHandler) override;

  // Takes effect once, and later calls return at once. Error handlers of admitted calls run here
  // on the caller's thread, then the invalidation handler is queued.
  void invalidate() override {
    InvalidationHandler handler;
    std::vector<ErrorHandler> waiting;
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
      invalidated_ = true;
      handler = invalidation_;
      waiting.swap(waiting_);
    }
    for (auto& error : waiting) error();
    if (handler) queue_->async(handler);
  }
  pid_t processIdentifier() const override { return pid_; }
  // Waits for exitProcess up to the timeout and returns whether it happened.
  bool waitForServiceExit(double timeoutSeconds) override {
    std::unique_lock lock(mutex_);
    return exitedChanged_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return exited_; });
  }

  // The service process ends (the watchdog's exit, a crash).
  void exitProcess() {
    {
      std::lock_guard lock(mutex_);
      exited_ = true;
    }
    // Notified after unlocking, so a woken waiter can take the mutex at once.
    exitedChanged_.notify_all();
  }
  // End of file on the socket: calls still waiting fail, then the interruption handler runs.
  void interrupt() {
    InterruptionHandler handler;
    std::vector<ErrorHandler> waiting;
    bool exited = false;
    {
      std::lock_guard lock(mutex_);
      handler = interruption_;
      waiting.swap(waiting_);
      exited = exited_;
      // broken_ makes admit refuse every later call. The handler is told whether exitProcess came
      // before this interruption.
      broken_ = true;
    }
    for (auto& error : waiting) error();
    if (handler) queue_->async([handler, exited] { handler(exited); });
  }
  bool isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
  }

  // Called by the proxy: false when the call cannot be sent.
  bool admit(const ErrorHandler& error) {
    std::lock_guard lock(mutex_);
    if (invalidated_ || broken_) return false;
    waiting_.push_back(error);
    return true;
  }

 private:
  // A strong pointer here would form a cycle with the service's connections_.
  std::weak_ptr<FakeDecodeService> service_;
  std::shared_ptr<ConcurrentQueue> queue_;
  pid_t pid_;
  mutable std::mutex mutex_;
  std::condition_variable exitedChanged_;
  InterruptionHandler interruption_;
  InvalidationHandler invalidation_;
  std::vector<ErrorHandler> waiting_;
  bool invalidated_ = false;
  bool broken_ = false;
  bool exited_ = false;
};

class FakeDecodeProxy final : public DecodeServiceProtocol {
 public:
  // Holds its service and connection strongly for as long as the client keeps the proxy.
  FakeDecodeProxy(std::shared_ptr<FakeDecodeService> service, std::shared_ptr<FakeDecodeConnection> connection,
                  DecodeConnection::ErrorHandler error)
      : service_(std::move(service)), connection_(std::move(connection)), error_(std::move(error)) {}

  void setDevice(UniqueFd, std::int64_t, std::uint64_t, std::uint64_t, SetDeviceReply reply) override {
    // A call the connection refuses gets its error at once and is neither counted nor answered.
    if (!connection_->admit(error_)) return error_();
    service_->countSetDevice();
    // acceptDevice is read now, so changing it later does not alter an answer that is already
    // held.
    const bool accepted = service_->acceptDevice;
    service_->answer(service_->holdSetDevice, [reply, accepted] { reply(accepted); });
  }
  void decodeThumbnail(std::uint64_t, std::int64_t, std::int64_t, std::string, std::int64_t, Bytes,
                       UniqueFd replyMemory, std::int64_t replyCapacity, DecodeThumbnailReply reply) override {
    if (!connection_->admit(error_)) return error_();
    service_->countRequest();
    // The answer is copied at call time. The reply memory is set up here, so a held answer keeps
    // it until the answer runs or is discarded.
    const FakeThumbnailAnswer answer = service_->thumbnail;
    auto memory = ServiceDecodeReplyMemory::make(std::move(replyMemory), replyCapacity);
    service_->answer(service_->holdRequests, [reply, answer, memory] {
      // If no memory could be made, the write is skipped and the reply is still sent.
      if (memory) (void)memory->write(answer.pixels, 0);
      reply(answer.width, answer.height, answer.bytesPerRow, answer.dateSeconds, answer.hasDate);
    });
  }
  void readMetadata(std::uint64_t, std::int64_t, std::int64_t, std::string, Bytes, UniqueFd replyMemory,
                    std::int64_t replyCapacity, ReadMetadataReply reply) override {
    if (!connection_->admit(error_)) return error_();
    service_->countRequest();
    const FakeMetadataAnswer answer = service_->metadata;
    auto memory = ServiceDecodeReplyMemory::make(std::move(replyMemory), replyCapacity);
    service_->answer(service_->holdRequests, [reply, answer, memory] {
      if (memory) (void)memory->write(answer.text, 0);
      reply(answer.modelLength, answer.serialLength, answer.dateSeconds, answer.hasDate, answer.integrity);
    });
  }

 private:
  std::shared_ptr<FakeDecodeService> service_;
  std::shared_ptr<FakeDecodeConnection> connection_;
  DecodeConnection::ErrorHandler error_;
};

inline std::shared_ptr<DecodeServiceProtocol> FakeDecodeConnection::remoteProxy(ErrorHandler errorHandler) {
  auto service = service_.lock();
  if (!service) return nullptr;  // nothing left to carry the calls
  // shared_from_this requires the connection to be owned by a shared_ptr, which the factory
  // arranges.
  return std::make_shared<FakeDecodeProxy>(std::move(service), shared_from_this(), std::move(errorHandler));
}

inline DecodeConnectionFactory FakeDecodeService::factory() {
  // Weak so the factory does not keep the service alive; once the service is gone it returns no
  // connection.
  std::weak_ptr<FakeDecodeService> weak = weak_from_this();
  return [weak]() -> std::shared_ptr<DecodeConnection> {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::lock_guard lock(self->mutex_);
    // Pids start at 40000 and follow the number of connections kept, so numbering starts over
    // after forgetConnections.
    auto connection =
        std::make_shared<FakeDecodeConnection>(self, static_cast<pid_t>(40'000 + self->connections_.size()));
    self->connections_.push_back(connection);
    return connection;
  };
}

}  // namespace kestrune::testing
