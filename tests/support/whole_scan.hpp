#pragma once
// A scan of a whole device as the application runs it, for tests that look at what it kept.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/time_zone.hpp"
#include "scan/live_scan_runner.hpp"

namespace kestrune::testing {

// Every file a scan of all of `device` kept, with the card's listing read in UTC (the fixture
// scripts write their times in UTC); or why the scan stopped.
inline std::expected<std::vector<RecoveredFile>, std::string> scanWholeDevice(std::shared_ptr<BlockReader> device) {
  LiveScanRunner::Parts parts;
  parts.listFilesystem = LiveScanRunner::walkFilesystem(FixedTimeZone::make(0));
  LiveScanRunner runner(
      std::move(device), [] { return true; }, parts);
  std::vector<RecoveredFile> kept;
  const auto reached = runner.run({}, {.found = [&](std::vector<SharedRecoveredFile> batch) {
                                    for (const auto& file : batch) kept.push_back(*file);
                                  }});
  if (!reached) return std::unexpected(reached.error().description());
  return kept;
}

}  // namespace kestrune::testing
