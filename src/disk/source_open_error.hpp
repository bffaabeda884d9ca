#pragma once
// What opening a source can fail with: the exchange with the authorisation tool, the proof of
// the medium, an image's own checks, or a protective copy's package (whose error type lives
// in a higher layer and is carried here unchanged, for the caller to take back out).

#include <any>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "disk/authorized_media_identity.hpp"
#include "disk/raw_image_source_opener.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct PackageOpenError {
  std::string text;   // the package error's user text
  std::any original;  // the package error itself

  friend bool operator==(const PackageOpenError& a, const PackageOpenError& b) { return a.text == b.text; }
};

class SourceOpenError {
 public:
  using Case = std::variant<BlockReaderError, AuthorizedMediaIdentityError, RawImageSourceError, PackageOpenError>;

  template <class C>
    requires std::is_constructible_v<Case, C&&> && (!std::is_same_v<std::remove_cvref_t<C>, SourceOpenError>)
  SourceOpenError(C&& value) : value_(std::forward<C>(value)) {}

  const Case& value() const noexcept { return value_; }
  template <class C>
  const C* getIf() const noexcept {
    return std::get_if<C>(&value_);
  }

  std::string description() const {
    return std::visit(
        [](const auto& error) -> std::string {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(error)>, PackageOpenError>) {
            return error.text;
          } else {
            return error.description();
          }
        },
        value_);
  }

  friend bool operator==(const SourceOpenError&, const SourceOpenError&) = default;

 private:
  Case value_;
};

}  // namespace kestrune
