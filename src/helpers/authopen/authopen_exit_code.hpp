#pragma once
// The helper's exit codes; the application reads each as its own failure. They stay clear of
// 126 and 127, which the administrator prompt uses for itself.

namespace kestrune::authopen {

inline constexpr int kSuccess = 0;
inline constexpr int kBadCall = 64;
inline constexpr int kBadDevice = 65;
inline constexpr int kNoMedium = 66;
inline constexpr int kPermissionDenied = 67;
inline constexpr int kOpenFailed = 68;
inline constexpr int kSendFailed = 69;
inline constexpr int kSystemDisk = 70;

}  // namespace kestrune::authopen
