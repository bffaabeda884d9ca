/*
 * Builds the model's queues, each with its label and service class, and implements the waits that
 * are not templates. wait is the main-thread-checked wait on a group. settleForExit is an exit
 * barrier: it posts an empty block to every queue and waits, up to a limit, for all of them to
 * run.
 */
#include "model/model_queues.hpp"

#include <string>

namespace kestrune {

ModelQueues::ModelQueues(std::shared_ptr<MainExecutor> main)
    : fileSource(std::string(kFileSourceLabel), QualityOfService::userInitiated),
      meta(queue_labels::meta, QualityOfService::utility),
      scan(queue_labels::scan, QualityOfService::utility),
      deviceRefresh(std::string(kDeviceRefreshLabel), QualityOfService::utility),
      recover(queue_labels::recover, QualityOfService::utility),
      filter(std::string(kFilterLabel), QualityOfService::userInitiated),
      catalogSummary(std::string(kCatalogSummaryLabel), QualityOfService::userInitiated),
      preview(queue_labels::preview, QualityOfService::userInitiated),
      main_(std::move(main)) {}

bool ModelQueues::wait(DispatchGroup& group, std::optional<Duration> timeout) {
  deadlock_rule::requireOffMain(*main_, "the main thread waited on a model group");
  return group.wait(timeout);
}

bool ModelQueues::settleForExit(Duration limit) {
  DispatchGroup group;
  const auto mark = [&group](auto& queue) {
    group.enter();
    // Each queue is serial, so its marker runs only after everything queued before it; once all
    // eight have run, the group is empty.
    queue.async([group]() mutable { group.leave(); });
  };
  mark(fileSource);
  mark(meta);
  mark(scan);
  mark(deviceRefresh);
  mark(recover);
  mark(filter);
  mark(catalogSummary);
  mark(preview);
  return group.wait(limit);
}

}  // namespace kestrune
