#pragma once
// The one error of the protective copy: its package, its engine, the resume check and the
// raw-image export all fail with it.

#include <cstdint>
#include <string>

#include "platform/variant_error.hpp"

namespace kestrune {

struct ProtectiveCopyErrorCases {
  struct CreateFailed {
    std::string text;
    friend bool operator==(const CreateFailed&, const CreateFailed&) = default;
  };
  struct WriteFailed {
    std::string text;
    friend bool operator==(const WriteFailed&, const WriteFailed&) = default;
  };
  struct VerificationFailed {
    std::uint64_t offset = 0;
    friend bool operator==(const VerificationFailed&, const VerificationFailed&) = default;
  };
  struct ExportFailed {
    std::string text;
    friend bool operator==(const ExportFailed&, const ExportFailed&) = default;
  };
#define KESTRUNE_PLAIN_CASE(Name)                               \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
  KESTRUNE_PLAIN_CASE(AlreadyExists);
  KESTRUNE_PLAIN_CASE(NotAPackage);
  KESTRUNE_PLAIN_CASE(ManifestMissing);
  KESTRUNE_PLAIN_CASE(ManifestInvalid);
  KESTRUNE_PLAIN_CASE(UnsupportedVersion);
  KESTRUNE_PLAIN_CASE(PayloadMissing);
  KESTRUNE_PLAIN_CASE(PayloadNotRegularFile);
  KESTRUNE_PLAIN_CASE(PayloadSizeMismatch);
  KESTRUNE_PLAIN_CASE(MapMissing);
  KESTRUNE_PLAIN_CASE(MapCorrupt);
  KESTRUNE_PLAIN_CASE(MapMismatch);
  KESTRUNE_PLAIN_CASE(SourceStalled);
  KESTRUNE_PLAIN_CASE(SourceSizeMismatch);
  KESTRUNE_PLAIN_CASE(SourceUnavailable);
  KESTRUNE_PLAIN_CASE(InvalidFileName);
  KESTRUNE_PLAIN_CASE(ExportDestinationExists);
#undef KESTRUNE_PLAIN_CASE

  using Base = VariantError<CreateFailed, WriteFailed, VerificationFailed, ExportFailed, AlreadyExists, NotAPackage,
                            ManifestMissing, ManifestInvalid, UnsupportedVersion, PayloadMissing, PayloadNotRegularFile,
                            PayloadSizeMismatch, MapMissing, MapCorrupt, MapMismatch, SourceStalled, SourceSizeMismatch,
                            SourceUnavailable, InvalidFileName, ExportDestinationExists>;
};

class ProtectiveCopyError : public ProtectiveCopyErrorCases, public ProtectiveCopyErrorCases::Base {
 public:
  using Base::Base;

  // Looked up in the "Model" table with the English text as key; an offset is written as
  // plain decimal digits, without grouping.
  std::string description() const;
};

}  // namespace kestrune
