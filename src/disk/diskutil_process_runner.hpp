#pragma once
// The disk utility as the disk enumerator asks it: one bounded run per question, any failure
// shown as no answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune {

class DiskutilCommandRunning {
 public:
  virtual ~DiskutilCommandRunning() = default;
  // The program's standard output, or no value when the run failed in any way.
  virtual std::optional<Bytes> run(const std::vector<std::string>& arguments) const = 0;
};

struct DiskutilProcessRunner final : DiskutilCommandRunning {
  static constexpr double defaultTimeout = 10.0;
  static constexpr std::int64_t defaultMaximumOutputBytes = 1'048'576;

  std::filesystem::path executableURL = defaultExecutableURL();
  double timeout = defaultTimeout;
  std::int64_t maximumOutputBytes = defaultMaximumOutputBytes;

  DiskutilProcessRunner() = default;
  DiskutilProcessRunner(std::filesystem::path executable, double timeoutSeconds, std::int64_t maximumBytes)
      : executableURL(std::move(executable)), timeout(timeoutSeconds), maximumOutputBytes(maximumBytes) {}

  std::optional<Bytes> run(const std::vector<std::string>& arguments) const override;

  // "thekestrune-diskutil" in the folder of the running program; empty when the running
  // program's own path cannot be read (a run then fails to launch).
  static std::filesystem::path defaultExecutableURL();
};

}  // namespace kestrune
