/*
 * Turns each ProtectiveCopyError case into a sentence for the user. description() visits the held
 * case with Describe, whose overloads each pick an English sentence and fetch its entry from the
 * model localization table. Cases that carry text or an offset fill the sentence's one %@
 * placeholder through withText; the plain cases go through lookUp as they are. Because the English
 * sentence is the lookup key, rewording one here changes which table entry it finds.
 */
#include "recovery/protective_copy_error.hpp"

#include <string_view>

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

using Error = ProtectiveCopyError;

std::string lookUp(std::string_view english) { return L10n::string(english, L10n::Table::model); }

// The value is passed as the only argument, and every English format used with this helper has
// exactly one %@ for it.
std::string withText(std::string_view english, std::string text) {
  return L10n::formatted(english, L10n::Table::model, {L10n::Arg(std::move(text))});
}

// std::visit needs an overload for every alternative of the variant, so a case added to
// ProtectiveCopyErrorCases::Base without a matching operator() here stops the build.
struct Describe {
  std::string operator()(const Error::CreateFailed& c) const {
    return withText("The copy could not be created: %@", c.text);
  }
  std::string operator()(const Error::WriteFailed& c) const {
    return withText("The copy could not be saved: %@", c.text);
  }
  std::string operator()(const Error::VerificationFailed& c) const {
    // std::to_string writes the offset as plain digits, so offset 1048576 reads as "near byte
    // 1048576".
    return withText(
        "Data written to the copy did not match what was read from the card (near byte %@). The copy was stopped.",
        std::to_string(c.offset));
  }
  std::string operator()(const Error::ExportFailed& c) const {
    return withText("The image could not be saved: %@", c.text);
  }
  std::string operator()(const Error::AlreadyExists&) const {
    return lookUp("A copy with this name already exists. Choose a different name or location.");
  }
  std::string operator()(const Error::NotAPackage&) const { return lookUp("This is not a Kestrune copy."); }
  std::string operator()(const Error::ManifestMissing&) const {
    return lookUp("This copy is missing its description file, so it cannot be used.");
  }
  std::string operator()(const Error::ManifestInvalid&) const {
    return lookUp("This copy's description file is damaged, so it cannot be used.");
  }
  std::string operator()(const Error::UnsupportedVersion&) const {
    return lookUp("This copy was made by a different version of the app and cannot be opened.");
  }
  std::string operator()(const Error::PayloadMissing&) const {
    return lookUp("This copy is missing its saved card data, so it cannot be used.");
  }
  std::string operator()(const Error::PayloadNotRegularFile&) const {
    return lookUp("This copy's saved card data is not an ordinary file, so it cannot be used.");
  }
  std::string operator()(const Error::PayloadSizeMismatch&) const {
    return lookUp("This copy's saved card data is not the expected size, so it cannot be used.");
  }
  std::string operator()(const Error::MapMissing&) const {
    return lookUp("This copy is missing its progress map, so it cannot be used.");
  }
  std::string operator()(const Error::MapCorrupt&) const {
    return lookUp("This copy's progress map is damaged, so it cannot be used.");
  }
  std::string operator()(const Error::MapMismatch&) const {
    return lookUp("This copy's progress map does not match its description, so it cannot be used.");
  }
  std::string operator()(const Error::SourceStalled&) const {
    return lookUp("The card stayed unresponsive for too long. Reconnect it and try again.");
  }
  std::string operator()(const Error::SourceSizeMismatch&) const {
    return lookUp("The card is not the same size as this copy.");
  }
  // Unlike the SourceStalled text, this one tells the user the copy was paused and can be resumed;
  // neither case carries details.
  std::string operator()(const Error::SourceUnavailable&) const {
    return lookUp(
        "The card stopped answering, so the copy was paused. Reconnect the card and resume, and the copy will "
        "continue from where it was saved.");
  }
  std::string operator()(const Error::InvalidFileName&) const { return lookUp("That file name cannot be used."); }
  std::string operator()(const Error::ExportDestinationExists&) const {
    return lookUp("A file with that name already exists in the chosen folder.");
  }
};

}  // namespace

// Built anew on each call from the held case; the error stores no text of its own.
std::string ProtectiveCopyError::description() const { return std::visit(Describe{}, value()); }

}  // namespace kestrune
