#pragma once
// A recovered photo is first written into a private staging file in its output folder and only
// a complete, flushed, closed staging file is ever published or removed again. Everything here
// works through a folder descriptor and names inside it, and re-checks an entry's device and
// inode before touching it.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "carving/recovered_file.hpp"
#include "platform/bytes.hpp"
#include "platform/sha256.hpp"
#include "platform/uuid.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "recovery/write_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune::RecoveryWriter {

using IsCancelled = std::function<bool()>;
using CaptureDate = RecoveredFile::Date;
using NewStagingId = std::function<Uuid()>;

inline constexpr std::int64_t kBufferSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaximumSourceRuns = 1024;
inline constexpr int kStagingCreateAttempts = 16;

struct StagedFileIdentity {
  std::uint64_t device = 0;  // st_dev as Linux reports it
  std::uint64_t inode = 0;
  friend bool operator==(const StagedFileIdentity&, const StagedFileIdentity&) = default;
};

struct StagedFile {
  std::string name;
  int fd = -1;  // open while staging; afterwards only the number it had
  StagedFileIdentity identity;
  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};

struct StagedTransaction {
  StagedFile staged;
  std::uint64_t bytesWritten = 0;
  int directoryFD = -1;
  Sha256::Digest digest{};
};

struct EntryStatus {
  std::optional<struct stat> status;  // present exactly when the entry is the expected file
  std::optional<int> code;
};

WriteResult<StagedTransaction> stageTransaction(const RecoveredFile& file, BlockReader& from, int directoryFD,
                                                std::optional<CaptureDate> captureDate, std::int64_t bufferSize,
                                                const IsCancelled& isCancelled, const POSIXOperations& operations,
                                                RecoveryStagingName stagingName,
                                                std::optional<std::string_view> finalName,
                                                const NewStagingId& newId = nullptr);  // nullptr: Uuid::random

WriteResult<StagedFile> createStagedFile(int directoryFD, RecoveryStagingName stagingName,
                                         std::optional<std::string_view> finalName, const POSIXOperations& operations,
                                         const NewStagingId& newId = nullptr);  // nullptr: Uuid::random

// No value on success, else the errno that kept the file from being private.
std::optional<int> configurePrivatePermissions(int fd, const POSIXOperations& operations);

WriteResult<void> writeExactly(ByteView bytes, int fd, std::uint64_t alreadyWritten,
                               const POSIXOperations& operations);

// Sets access and modification times; dates out of range or not applicable are ignored.
// Linux keeps no settable creation time.
void applyCaptureDate(CaptureDate date, int fd);

// Regular file, owned by the effective user, one link, the expected device and inode; links
// are not followed.
EntryStatus exactRegularEntryStatus(const std::string& name, const StagedFileIdentity& identity, int directoryFD);

WriteResult<void> removeStagedEntry(bool& exists, const StagedFile& staged, int directoryFD,
                                    const POSIXOperations& operations);
WriteResult<void> discardStagedTransaction(const StagedTransaction& transaction, bool& exists,
                                           const POSIXOperations& operations);

}  // namespace kestrune::RecoveryWriter
