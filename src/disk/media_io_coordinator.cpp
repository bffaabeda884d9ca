/*
 * Keeps the lease state of one medium under a single mutex: shared leases are granted only when no
 * exclusive lease is held or queued, and an exclusive request is granted at once when idle or else
 * waits in a FIFO queue. Each lease's destructor calls release, which updates the counts and
 * drains the queue. begin, invalidate and the destructor empty the queue and answer each waiting
 * request with nullptr. Every decision is made under the lock and delivered after it.
 */
#include "disk/media_io_coordinator.hpp"

#include <utility>

namespace kestrune {

namespace {

// An empty completion is skipped; a lease passed with it is then dropped here, so its destructor
// gives it back at once.
void answer(const MediaIOCoordinator::Completion& completion, std::shared_ptr<MediaIOCoordinator::Lease> lease) {
  if (completion) completion(std::move(lease));
}

}  // namespace

MediaIOCoordinator::Lease::~Lease() {
  // shared_ptr runs this destructor exactly once, on whichever thread dropped the last
  // reference, so the release cannot run twice.
  if (releaseAction_) releaseAction_();
}

void MediaIOCoordinator::Answers::deliver() {
  // Refused requests are answered before the granted one.
  for (auto& completion : dropped) answer(completion, nullptr);
  answer(granted, std::move(lease));
}

std::shared_ptr<MediaIOCoordinator> MediaIOCoordinator::make(MediaGeneration generation) {
  return std::make_shared<MediaIOCoordinator>(ConstructionKey{}, generation);
}

MediaIOCoordinator::MediaIOCoordinator(ConstructionKey, MediaGeneration generation) : currentGeneration_(generation) {}

MediaIOCoordinator::~MediaIOCoordinator() {
  // The whole queue is taken under the lock, then each waiter gets nullptr.
  std::deque<PendingExclusive> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pendingExclusives_);
  }
  for (auto& request : pending) answer(request.completion, nullptr);
}

std::shared_ptr<MediaIOCoordinator::Lease> MediaIOCoordinator::makeLeaseLocked(bool exclusive) {
  // Weak, so that a lease kept past its coordinator neither keeps it alive nor touches it.
  std::weak_ptr<MediaIOCoordinator> coordinator = weak_from_this();
  return std::shared_ptr<Lease>(new Lease([coordinator, exclusive] {
    if (auto strong = coordinator.lock()) strong->release(exclusive);
  }));
}

void MediaIOCoordinator::release(bool exclusive) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    // An exclusive release clears the flag; a shared one decrements the count but never below
    // zero.
    if (exclusive) {
      exclusiveLeaseIsActive_ = false;
    } else if (sharedLeaseCount_ > 0) {
      --sharedLeaseCount_;
    }
    // This release may have left the medium idle, so queued exclusive requests get their turn now.
    drainLocked(answers);
  }
  answers.deliver();
}

void MediaIOCoordinator::drainLocked(Answers& answers) {
  // Nothing is granted while any lease is out: with two shared leases and one queued scan, the
  // scan waits until the second release brings the count to 0.
  if (sharedLeaseCount_ != 0 || exclusiveLeaseIsActive_) return;
  while (!pendingExclusives_.empty()) {
    PendingExclusive request = std::move(pendingExclusives_.front());
    pendingExclusives_.pop_front();
    // Requests queued for an older or invalidated generation are dropped; the first still-current
    // one gets the lease and stops the loop, leaving the rest queued behind it.
    if (generationIsValid_ && request.generation == currentGeneration_) {
      exclusiveLeaseIsActive_ = true;
      answers.lease = makeLeaseLocked(true);
      answers.granted = std::move(request.completion);
      return;
    }
    answers.dropped.push_back(std::move(request.completion));
  }
}

bool MediaIOCoordinator::begin(MediaGeneration generation) {
  std::deque<PendingExclusive> dropped;
  {
    std::lock_guard lock(mutex_);
    // A refused begin leaves the queue and generation untouched: with current 5, begin(5) or
    // begin(3) returns false.
    if (installationIsReserved_ || generation <= currentGeneration_) return false;
    dropped.swap(pendingExclusives_);
    currentGeneration_ = generation;
    // A newer generation starts valid even when the old one was invalidated; every queued request
    // was for an older generation, so all are dropped.
    generationIsValid_ = true;
  }
  for (auto& request : dropped) answer(request.completion, nullptr);
  return true;
}

bool MediaIOCoordinator::isCurrent(MediaGeneration generation) const {
  std::lock_guard lock(mutex_);
  return generationIsValid_ && generation == currentGeneration_;
}

std::shared_ptr<MediaIOCoordinator::Lease> MediaIOCoordinator::acquireShared(SharedUse, MediaGeneration generation) {
  std::lock_guard lock(mutex_);
  // Shared leases are refused while an exclusive request waits, so a steady stream of thumbnails
  // cannot hold off a queued scan for ever.
  if (installationIsReserved_ || !generationIsValid_ || generation != currentGeneration_ || exclusiveLeaseIsActive_ ||
      !pendingExclusives_.empty()) {
    return nullptr;
  }
  ++sharedLeaseCount_;
  return makeLeaseLocked(false);
}

void MediaIOCoordinator::requestExclusive(ExclusiveUse use, MediaGeneration generation, Completion completion) {
  std::shared_ptr<Lease> lease;
  {
    std::lock_guard lock(mutex_);
    // A stale generation or a reservation skips both branches and leaves the lease null, so the
    // completion hears nullptr at once.
    if (!installationIsReserved_ && generationIsValid_ && generation == currentGeneration_) {
      // Granted at once only when nothing is queued, so exclusive requests keep their order.
      if (sharedLeaseCount_ == 0 && !exclusiveLeaseIsActive_ && pendingExclusives_.empty()) {
        exclusiveLeaseIsActive_ = true;
        lease = makeLeaseLocked(true);
      } else {
        pendingExclusives_.push_back({generation, use, std::move(completion)});
        return;
      }
    }
  }
  answer(completion, std::move(lease));
}

void MediaIOCoordinator::invalidate(MediaGeneration generation) {
  std::deque<PendingExclusive> dropped;
  {
    std::lock_guard lock(mutex_);
    // An older or already invalidated generation changes nothing; granted leases and counts stay
    // as they are.
    if (generation != currentGeneration_ || !generationIsValid_) return;
    generationIsValid_ = false;
    dropped.swap(pendingExclusives_);
  }
  for (auto& request : dropped) answer(request.completion, nullptr);
}

bool MediaIOCoordinator::hasLeaseActivity() const {
  std::lock_guard lock(mutex_);
  return sharedLeaseCount_ != 0 || exclusiveLeaseIsActive_ || !pendingExclusives_.empty();
}

bool MediaIOCoordinator::reserveIdleForInstallation() {
  std::lock_guard lock(mutex_);
  // Succeeds only when nothing is held or queued. While reserved, begin, acquireShared and
  // requestExclusive all refuse, so the medium stays idle until the reservation ends.
  if (installationIsReserved_ || sharedLeaseCount_ != 0 || exclusiveLeaseIsActive_ || !pendingExclusives_.empty()) {
    return false;
  }
  installationIsReserved_ = true;
  return true;
}

void MediaIOCoordinator::releaseInstallationReservation() {
  std::lock_guard lock(mutex_);
  // No drain is needed: the reservation required an empty queue, and requests refused meanwhile
  // were never queued.
  installationIsReserved_ = false;
}

}  // namespace kestrune
