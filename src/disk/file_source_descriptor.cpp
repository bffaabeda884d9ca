/*
 * Derives the identity text and the hash of a picked file source. A raw image is named by its
 * sanitised file stem, its payload length and a short digest of its path; a protective copy is
 * named by its copy identifier.
 */
#include "disk/file_source_descriptor.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>

#include "platform/graphemes.hpp"
#include "platform/sha256.hpp"

namespace kestrune {

namespace {

constexpr std::size_t kSanitizedNameCharacters = 48;

bool isKeptByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string RawImageSource::sanitize(std::string_view name) {
  std::string result;
  std::size_t seen = 0;
  forEachGrapheme(name, [&](std::string_view character) {
    // Returning false ends the walk once 48 characters have been counted; those characters include
    // ones turned into "_".
    if (seen == kSanitizedNameCharacters) return false;
    ++seen;
    // A character made of several bytes or code points is never kept, even when it starts
    // with a kept ASCII letter (a letter with a combining mark).
    if (character.size() == 1 && isKeptByte(character.front())) {
      result.push_back(character.front());
    } else {
      result.push_back('_');
    }
    return true;
  });
  // An empty stem gives "image", so the session identity never has an empty name part.
  if (result.empty()) return "image";
  return result;
}

std::string RawImageSource::sessionIdentity() const {
  const std::string path = url.string();
  const auto digest = Sha256::digest(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  std::string digestText;
  // Six digest bytes give twelve hex digits; for example, stem "Card" with payload 1024 gives
  // "image-Card-1024-" followed by those digits.
  for (std::size_t i = 0; i < 6; ++i) digestText += fmt::format("{:02x}", digest[i]);
  return fmt::format("image-{}-{}-{}", sanitize(url.stem().string()), payloadLength, digestText);
}

std::string FileSourceDescriptor::identityText() const {
  return std::visit(
      [](const auto& value) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ProtectiveCopy>) {
          return "copy-" + value.copyID.text();
        } else {
          return value.source.sessionIdentity();
        }
      },
      kind);
}

}  // namespace kestrune

std::size_t std::hash<kestrune::FileSourceDescriptor>::operator()(
    const kestrune::FileSourceDescriptor& descriptor) const noexcept {
  const std::size_t first = std::hash<std::string>{}(descriptor.url.string());
  const std::size_t second = std::hash<std::string>{}(descriptor.identityText());
  // The second hash is mixed with shifts of the first before the XOR, so the result depends on
  // which input is which.
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}
