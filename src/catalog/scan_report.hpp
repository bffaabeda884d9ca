#pragma once
// The CSV scan report: one row per found photo, for a spreadsheet or a support case. The
// writer creates a new file next to the others of the same minute and never replaces one.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "platform/bytes.hpp"
#include "platform/uuid.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct ScanReportWriteErrorCases {
  struct Posix {
    std::int32_t code = 0;
    friend bool operator==(const Posix&, const Posix&) = default;
  };
  struct NameTaken {
    friend bool operator==(const NameTaken&, const NameTaken&) = default;
  };
  using Base = VariantError<Posix, NameTaken>;
};

class ScanReportWriteError : public ScanReportWriteErrorCases, public ScanReportWriteErrorCases::Base {
 public:
  using Base::Base;

  // The system's text for an error number; the user text for a name that is taken.
  std::string description() const;
};

// The calls the writer makes, so tests can fail any of them. Each returns the call's own
// result and leaves errno as the call left it.
struct ScanReportFileOperations {
  std::function<int(int dirfd, const std::string& name, int flags, mode_t mode)> openat;
  std::function<ssize_t(int fd, const void* bytes, std::size_t count)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(int fd, struct stat* status)> fstat;
  std::function<int(int dirfd, const std::string& name, struct stat* status, int flags)> fstatat;
  std::function<int(int dirfd, const std::string& name, int flags)> unlinkat;

  static ScanReportFileOperations live();
};

class ScanReport {
 public:
  static const std::array<std::string_view, 16>& header();

  // UTF-8 without a byte-order mark, every line ending in CR LF.
  static Bytes csv(const std::vector<RecoveredFile>& files, const MetaMap& meta);
  // The same from the catalog's shared records and a metadata snapshot, so that the report can
  // be built off the main thread from what the model published, without copying a record.
  static Bytes csv(const std::vector<SharedRecoveredFile>& files, const MetaMap& meta);

  // "Kestrune Scan Report 2024-03-05 1407.csv", in the system's time zone.
  static std::string suggestedFileName(std::chrono::system_clock::time_point now);

  // Creates `name` (or name-2 ... name-9 before the extension) in the folder; returns the name
  // used. A failure after creation removes the file, but only while it is still the one created.
  static std::expected<std::string, ScanReportWriteError> write(
      ByteView bytes, std::string_view name, int directoryFd,
      const ScanReportFileOperations& operations = ScanReportFileOperations::live());
};

}  // namespace kestrune
