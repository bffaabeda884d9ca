#pragma once
// The model's eight serial queues, one per concern. The four whose work the update control must
// wait for (saved sessions and the metadata sweep, the scan, recovery and exports, previews)
// count what they hold; the others are plain.
//
// Destroying the queues lets what is queued run and joins each thread: the model cancels its
// work first, so that this is short.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/main_bridge.hpp"
#include "platform/dispatch.hpp"
#include "platform/main_executor.hpp"
#include "platform/tracked_work_queue.hpp"

namespace kestrune {

class ModelQueues {
 public:
  static constexpr std::string_view kFileSourceLabel = "com.ambervale.thekestrune.file-source";
  static constexpr std::string_view kDeviceRefreshLabel = "com.ambervale.thekestrune.device-refresh";
  static constexpr std::string_view kFilterLabel = "com.ambervale.thekestrune.filter";
  static constexpr std::string_view kCatalogSummaryLabel = "com.ambervale.thekestrune.catalog-summary";

  explicit ModelQueues(std::shared_ptr<MainExecutor> main);
  ModelQueues(const ModelQueues&) = delete;
  ModelQueues& operator=(const ModelQueues&) = delete;

  // Inspecting an opened disk image or protective copy.
  SerialQueue fileSource;
  // Saved-session lookup, save, delete and storage status, cache clearing, metadata sweep, the
  // settings write of a scan's start.
  TrackedWorkQueue meta;
  // Opening the source, the scan, reopening a saved scan, the protective copy.
  TrackedWorkQueue scan;
  // Listing the cards.
  SerialQueue deviceRefresh;
  // Recovery, the scan report, the raw image export.
  TrackedWorkQueue recover;
  SerialQueue filter;
  SerialQueue catalogSummary;
  // Preview files for the preview window and for other applications.
  TrackedWorkQueue preview;

  // The only ways the model waits for its own queues and groups. Never from the main thread
  // (the deadlock rule); where the rule is checked the process stops when it happens.
  template <class Work>
  auto sync(TrackedWorkQueue& queue, Work&& work) -> std::invoke_result_t<Work&> {
    deadlock_rule::requireOffMain(*main_, "the main thread waited on a model queue");
    return queue.sync(std::forward<Work>(work));
  }
  bool wait(DispatchGroup& group, std::optional<Duration> timeout = std::nullopt);
  // Only as the process ends, on the thread that destroys the model: waits at most `limit` for
  // every queue to run what was queued before this call. False when some queue is still held
  // (a read stuck on a failing card, a consent exchange nobody answers).
  bool settleForExit(Duration limit);

 private:
  const std::shared_ptr<MainExecutor> main_;
};

}  // namespace kestrune
