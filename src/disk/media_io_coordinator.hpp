#pragma once
// One medium, many readers: long jobs (scan, recovery, protective copy) need the card to
// themselves, small background reads (thumbnails, camera metadata, previews) may share it.
// The coordinator hands out shared and exclusive leases on the current media generation,
// queues exclusive requests until shared work drains, refuses everything while an update
// installation holds the medium, and ends generations.
//
// Completions never run with the lock held: each runs on the thread that decided it (the
// requester, or the thread that released the last conflicting lease, began a newer
// generation or invalidated the current one), so a completion may itself request or release
// leases.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "disk/media_generation.hpp"

namespace kestrune {

class MediaIOCoordinator : public std::enable_shared_from_this<MediaIOCoordinator> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // The purpose of a request, kept with it for the record; no decision looks at it.
  enum class SharedUse { thumbnail, cameraMetadata, preview };
  enum class ExclusiveUse { scan, recovery, protectiveCopy };

  // Granted access to the medium, given back exactly once when its last reference goes
  // away. A lease that outlives its coordinator gives back nothing.
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    friend class MediaIOCoordinator;
    explicit Lease(std::function<void()> releaseAction) : releaseAction_(std::move(releaseAction)) {}
    std::function<void()> releaseAction_;
  };

  // Receives the lease, or nullptr when the request was refused or dropped. It is always
  // called exactly once, so no requester waits for ever.
  using Completion = std::function<void(std::shared_ptr<Lease>)>;

  // The application model starts with generation 0 (no medium yet).
  static std::shared_ptr<MediaIOCoordinator> make(MediaGeneration generation = {});
  MediaIOCoordinator(ConstructionKey, MediaGeneration generation);
  // Requests still queued are answered with nullptr.
  ~MediaIOCoordinator();

  MediaIOCoordinator(const MediaIOCoordinator&) = delete;
  MediaIOCoordinator& operator=(const MediaIOCoordinator&) = delete;

  // True when the generation became current: it must be newer than the current one and no
  // installation may hold the medium. Queued requests are answered with nullptr; leases
  // already granted stay counted.
  bool begin(MediaGeneration generation);

  // Whether results for this generation may still be published: it is the current one and
  // has not been invalidated. Takes no lease, so it never grants or drops anyone's request.
  bool isCurrent(MediaGeneration generation) const;

  // A lease at once, or nullptr; the caller skips or retries its work later.
  std::shared_ptr<Lease> acquireShared(SharedUse use, MediaGeneration generation);

  void requestExclusive(ExclusiveUse use, MediaGeneration generation, Completion completion);

  // Ends the generation if it is the current one. Granted leases are not revoked: their
  // holders notice the generation change through their own checks.
  void invalidate(MediaGeneration generation);

  // Whether anything holds or waits for the medium: a shared lease, the exclusive lease or a
  // queued exclusive request. Read alone, under the lock; changes nothing.
  bool hasLeaseActivity() const;

  bool reserveIdleForInstallation();
  void releaseInstallationReservation();

 private:
  struct PendingExclusive {
    MediaGeneration generation;
    ExclusiveUse use;
    Completion completion;
  };

  // What a drain decided, delivered after unlocking.
  struct Answers {
    std::vector<Completion> dropped;
    Completion granted;
    std::shared_ptr<Lease> lease;
    void deliver();
  };

  std::shared_ptr<Lease> makeLeaseLocked(bool exclusive);
  void release(bool exclusive);
  void drainLocked(Answers& answers);

  mutable std::mutex mutex_;
  MediaGeneration currentGeneration_;
  bool generationIsValid_ = true;
  std::int64_t sharedLeaseCount_ = 0;
  bool exclusiveLeaseIsActive_ = false;
  bool installationIsReserved_ = false;
  std::deque<PendingExclusive> pendingExclusives_;
};

}  // namespace kestrune
