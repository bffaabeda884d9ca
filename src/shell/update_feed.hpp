#pragma once
// The update feed: a small XML document, read only after its detached signature was verified
// over its exact bytes.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <appcast product="the-kestrune" channel="stable">
//     <release build="57" version="1.4.0">           kind="delta" or kind="information" marks
//       <notes>What changed, as plain text.</notes>    the kinds this application never installs
//       <archive url="https://…/releases/57/installer.tar.xz" length="48213120"
//                signature="(base64 of the archive's Ed25519 signature)"/>
//     </release>
//   </appcast>
//
// The reader takes only this subset of XML: no document type declaration, no entity besides the
// five predefined ones and character references, no processing instruction after the XML
// declaration; depth, counts and lengths are bounded. Unknown elements and attributes are
// skipped, so the format can grow.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater.hpp"

namespace kestrune {

enum class UpdateFeedError : std::uint8_t {
  notXML,              // not well-formed in the subset read here, or not UTF-8
  declarationRefused,  // a document type declaration, an entity or a processing instruction
  tooLarge,            // too deep, too many elements or releases, a text too long
  notAFeed,            // not an appcast of this product, or a release without its required parts
};

std::string description(UpdateFeedError error);

struct UpdateFeed {
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  static constexpr std::size_t kMaxReleases = 1000;
  static constexpr std::size_t kMaxNotesBytes = 64 * 1024;
  static constexpr std::string_view kProduct = "the-kestrune";

  std::vector<UpdateItem> items;

  static std::expected<UpdateFeed, UpdateFeedError> parse(std::string_view document);

  // A build as a number: 1 to 9 decimal digits without a leading zero; nothing otherwise.
  static std::optional<std::uint32_t> buildNumber(std::string_view build);

  // The newest item whose build is greater than `runningBuild` and than `skippedBuild`.
  // Items whose build is not a plain number are never chosen.
  std::optional<UpdateItem> newestAfter(std::uint32_t runningBuild,
                                        const std::optional<std::string>& skippedBuild = std::nullopt) const;
};

}  // namespace kestrune
