#pragma once
// The decode service accepts only the application installed beside it, so tests that run the
// real service hard-link their own executable as the application next to a link of the
// service, in a folder of their own below the build folder.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::testing {

// The service's decoding libraries are not built for the sanitizers: under them, tests that need
// it to decode skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kDecodeServiceSanitized = true;
#else
inline constexpr bool kDecodeServiceSanitized = false;
#endif

class DecodeInstallation {
 public:
  DecodeInstallation(const std::filesystem::path& service, std::string_view purpose) {
    namespace fs = std::filesystem;
    folder_ = fs::path(KESTRUNE_BINARY_DIR) / (std::string(purpose) + "-install-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::exists(service, error)) return;
    fs::remove_all(folder_, error);
    fs::create_directories(folder_, error);
    if (!error) fs::create_hard_link(fs::read_symlink("/proc/self/exe"), folder_ / "thekestrune", error);
    if (!error) fs::create_hard_link(service, folder_ / "thekestrune-decode", error);
    ready_ = !error;
  }
  ~DecodeInstallation() {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  DecodeInstallation(const DecodeInstallation&) = delete;
  DecodeInstallation& operator=(const DecodeInstallation&) = delete;

  // False where hard links cannot be made (or the service was not built): such tests skip.
  bool ready() const { return ready_; }
  std::string service() const { return (folder_ / "thekestrune-decode").string(); }

 private:
  std::filesystem::path folder_;
  bool ready_ = false;
};

}  // namespace kestrune::testing
