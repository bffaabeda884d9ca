/*
 * Runs the disk utility through the bounded POSIX runner with this runner's path, timeout and
 * output cap, and looks for that utility beside the running program via /proc/self/exe.
 */
#include "disk/diskutil_process_runner.hpp"

#include <system_error>

#include "disk/bounded_posix_process_runner.hpp"

namespace kestrune {

std::optional<Bytes> DiskutilProcessRunner::run(const std::vector<std::string>& arguments) const {
  auto output = BoundedPOSIXProcessRunner::forDiskUtility(executableURL, timeout, maximumOutputBytes).run(arguments);
  // Every failure reason from the bounded runner becomes no value here.
  if (!output) return std::nullopt;
  return std::move(*output);
}

std::filesystem::path DiskutilProcessRunner::defaultExecutableURL() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) return {};
  return self.parent_path() / "thekestrune-diskutil";
}

}  // namespace kestrune
