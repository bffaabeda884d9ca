#pragma once
// What opening a source can fail with: the exchange with the authorisation tool, the proof of
// the medium, an image's own checks, or a protective copy's package (whose error type lives
// in a higher layer and is carried here unchanged, for the caller to take back out).

#include <any>
#include <string>
#include <type_traits>
#include <variant>

#include "disk/authorized_media_identity.hpp"
#include "disk/raw_image_source_opener.hpp"
#include "platform/variant_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct PackageOpenError {
  std::string text;   // the package error's user text
  std::any original;  // the package error itself

  friend bool operator==(const PackageOpenError& a, const PackageOpenError& b) { return a.text == b.text; }
};

class SourceOpenError
    : public VariantError<BlockReaderError, AuthorizedMediaIdentityError, RawImageSourceError, PackageOpenError> {
 public:
  using VariantError::VariantError;

  std::string description() const {
    return std::visit(
        [](const auto& error) -> std::string {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(error)>, PackageOpenError>) {
            return error.text;
          } else {
            return error.description();
          }
        },
        value());
  }
};

}  // namespace kestrune
