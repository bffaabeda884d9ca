#pragma once
// The one error of every recovery write step, the wrapper that marks a failure which may have
// left an unsettled file behind, and the record of a file a batch saved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "platform/variant_error.hpp"

namespace kestrune {
namespace RecoveryWriter {

struct WriteErrorCases {
  struct DestinationNotWritable {
    std::string text;
    friend bool operator==(const DestinationNotWritable&, const DestinationNotWritable&) = default;
  };
  struct InvalidRequest {
    std::string text;
    friend bool operator==(const InvalidRequest&, const InvalidRequest&) = default;
  };
  struct SubdirectoryCreateFailed {
    std::int32_t code = 0;
    friend bool operator==(const SubdirectoryCreateFailed&, const SubdirectoryCreateFailed&) = default;
  };
  struct SubdirectoryOpenFailed {
    std::int32_t code = 0;
    friend bool operator==(const SubdirectoryOpenFailed&, const SubdirectoryOpenFailed&) = default;
  };
  struct TemporaryCreateFailed {
    std::int32_t code = 0;
    friend bool operator==(const TemporaryCreateFailed&, const TemporaryCreateFailed&) = default;
  };
  struct PermissionsFailed {
    std::int32_t code = 0;
    friend bool operator==(const PermissionsFailed&, const PermissionsFailed&) = default;
  };
  struct Cancelled {
    std::uint64_t bytesWritten = 0;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct EmptyRead {
    std::uint64_t sourceOffset = 0;
    std::uint64_t expectedRemaining = 0;
    friend bool operator==(const EmptyRead&, const EmptyRead&) = default;
  };
  struct ShortRead {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const ShortRead&, const ShortRead&) = default;
  };
  struct OversizedRead {
    std::uint64_t sourceOffset = 0;
    std::int64_t requested = 0;
    std::int64_t actual = 0;
    friend bool operator==(const OversizedRead&, const OversizedRead&) = default;
  };
  struct SourceReadFailed {
    std::uint64_t sourceOffset = 0;
    std::uint64_t bytesWritten = 0;
    friend bool operator==(const SourceReadFailed&, const SourceReadFailed&) = default;
  };
  struct DestinationWriteFailed {
    std::uint64_t bytesWritten = 0;
    std::int32_t code = 0;
    friend bool operator==(const DestinationWriteFailed&, const DestinationWriteFailed&) = default;
  };
  struct SynchronizeFailed {
    std::int32_t code = 0;
    friend bool operator==(const SynchronizeFailed&, const SynchronizeFailed&) = default;
  };
  struct CloseFailed {
    std::int32_t code = 0;
    friend bool operator==(const CloseFailed&, const CloseFailed&) = default;
  };
  struct ExclusiveClaimFailed {
    std::int32_t code = 0;
    friend bool operator==(const ExclusiveClaimFailed&, const ExclusiveClaimFailed&) = default;
  };
  struct PublicationUncertain {
    std::int32_t code = 0;
    friend bool operator==(const PublicationUncertain&, const PublicationUncertain&) = default;
  };
  struct CleanupFailed {
    std::int32_t code = 0;
    friend bool operator==(const CleanupFailed&, const CleanupFailed&) = default;
  };
  struct DestinationIdentityChanged {
    friend bool operator==(const DestinationIdentityChanged&, const DestinationIdentityChanged&) = default;
  };
  struct InvalidSubdirectory {
    friend bool operator==(const InvalidSubdirectory&, const InvalidSubdirectory&) = default;
  };
  struct SubdirectoryOnDifferentDevice {
    friend bool operator==(const SubdirectoryOnDifferentDevice&, const SubdirectoryOnDifferentDevice&) = default;
  };
  struct HiddenBySystem {
    friend bool operator==(const HiddenBySystem&, const HiddenBySystem&) = default;
  };
  // Something other than a write step failed (memory ran out, an invariant broke). It stops the
  // batch like a destination failure but does not blame the destination.
  struct InternalFailure {
    friend bool operator==(const InternalFailure&, const InternalFailure&) = default;
  };

  using Base = VariantError<DestinationNotWritable, InvalidRequest, SubdirectoryCreateFailed, SubdirectoryOpenFailed,
                            TemporaryCreateFailed, PermissionsFailed, Cancelled, EmptyRead, ShortRead, OversizedRead,
                            SourceReadFailed, DestinationWriteFailed, SynchronizeFailed, CloseFailed,
                            ExclusiveClaimFailed, PublicationUncertain, CleanupFailed, DestinationIdentityChanged,
                            InvalidSubdirectory, SubdirectoryOnDifferentDevice, HiddenBySystem, InternalFailure>;
};

class WriteError : public WriteErrorCases, public WriteErrorCases::Base {
 public:
  using Base::Base;

  // Whether a batch ends after the file that failed with this error.
  bool stopsBatch() const noexcept;

  // Fixed English user text; never looked up in a string table.
  std::string description() const;
};

struct SavedFile {
  std::filesystem::path url;
  std::uint64_t device = 0;  // st_dev as Linux reports it
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  friend bool operator==(const SavedFile&, const SavedFile&) = default;
};

}  // namespace RecoveryWriter

// A failure that may have left a file on disk whose state the writer cannot settle.
struct ClassifiedWriteFailure {
  RecoveryWriter::WriteError underlying;
  bool requiresQuarantine = true;
  std::string description() const { return underlying.description(); }
  friend bool operator==(const ClassifiedWriteFailure&, const ClassifiedWriteFailure&) = default;
};

namespace RecoveryWriter {

// What a write step fails with: a plain error, or one classified as possibly leaving an
// unsettled file behind.
using WriteFailure = std::variant<WriteError, ClassifiedWriteFailure>;
template <class T>
using WriteResult = std::expected<T, WriteFailure>;

const WriteError& underlyingError(const WriteFailure& failure) noexcept;
inline ClassifiedWriteFailure classified(WriteError error) { return ClassifiedWriteFailure{std::move(error), true}; }

}  // namespace RecoveryWriter
}  // namespace kestrune
