#pragma once
// A loop device over a temporary file for tests that need a real block device; absent when
// the machine has no loop devices or the test does not run as root. Always detached again.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kestrune::testing {

class LoopDevice {
 public:
  static std::optional<std::string> attach(const std::filesystem::path& file) {
    if (::geteuid() != 0 || !std::filesystem::exists("/dev/loop-control") ||
        !std::filesystem::exists("/usr/sbin/losetup")) {
      return std::nullopt;
    }
    const std::string command = "/usr/sbin/losetup --find --show '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!got || status != 0) return std::nullopt;
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (!path.starts_with("/dev/loop")) return std::nullopt;
    return path;
  }

  explicit LoopDevice(const std::filesystem::path& file, std::size_t bytes = 1 << 20) {
    std::ofstream(file, std::ios::binary) << std::string(bytes, '\x5a');
    path_ = attach(file);
  }
  ~LoopDevice() {
    if (path_) std::system(("/usr/sbin/losetup -d " + *path_ + " 2>/dev/null").c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::optional<std::string>& path() const { return path_; }
  std::string name() const { return path_ ? path_->substr(5) : std::string(); }

 private:
  std::optional<std::string> path_;
};

}  // namespace kestrune::testing
