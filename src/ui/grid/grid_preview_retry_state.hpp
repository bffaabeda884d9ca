#pragma once
// The photo whose preview copy had to wait, and whether one more attempt may be spent on it
// when the medium is idle. A photo deferred while the medium is idle gets one retry; deferring it
// again at the same revision while the medium stays idle does not re-arm it, so a photo the
// model keeps deferring does not loop; each deferral while the medium is busy re-arms it.

#include <cstdint>
#include <optional>

#include "platform/uuid.hpp"

namespace kestrune {

struct GridPreviewRetryState {
  std::optional<Uuid> pendingID;
  std::uint64_t revision = 0;
  bool retryAvailable = false;

  bool isSame(const Uuid& id, std::uint64_t rev) const { return pendingID == id && revision == rev; }
  void deferItem(const Uuid& id, std::uint64_t rev, bool mediaBusy) {
    if (isSame(id, rev)) {
      if (mediaBusy) retryAvailable = true;
      return;
    }
    pendingID = id;
    revision = rev;
    retryAvailable = true;
  }
  void completed(const Uuid& id, std::uint64_t rev) {
    if (!isSame(id, rev)) return;
    pendingID.reset();
    retryAvailable = false;
  }
  bool consumeIdleRetry(const Uuid& id, std::uint64_t rev) {
    if (!isSame(id, rev) || !retryAvailable) return false;
    retryAvailable = false;
    return true;
  }
  void reset() {
    pendingID.reset();
    retryAvailable = false;
  }
};

}  // namespace kestrune
