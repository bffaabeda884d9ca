/*
 * Supplies the user text for each destination safety error, the default identity reader and the
 * lifetime of the pinned directory descriptor. readIdentity calls fstat on a descriptor and
 * returns its device and inode, refusing anything but a directory. The constructor falls back to
 * readIdentity when handed no reader. On destruction the descriptor is detached from fd_ when it
 * is not owned, so it stays open for whoever does own it.
 */
#include "disk/destination_records.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/l10n.hpp"
#include "platform/posix.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kNotVerifiedText =
    "The destination's physical disk could not be verified, so nothing was written.";
// Shared by SourceIdentityChanged and SourceFingerprintChanged; the next text likewise serves both
// incomplete and failed fingerprints.
constexpr std::string_view kSourceChangedText =
    "The card changed before recovery could begin. No recovery files were written; reconnect the same card and "
    "try again.";
constexpr std::string_view kSourceNotReverifiedText =
    "The card could not be reverified before recovery. No recovery files were written; check the connection and "
    "try again.";

}  // namespace

std::string DestinationSafetyError::description() const {
  using E = DestinationSafetyError;
  // The exact-type lambdas win over the generic one, so any case without its own lambda, including
  // one added to the variant later, falls through to kNotVerifiedText.
  return std::visit(
      Overloaded{
          [](const E::SamePhysicalStore&) {
            return std::string("Choose a destination on a different physical disk from the card being recovered.");
          },
          [](const E::AliasNotAllowed&) {
            return std::string("Choose the destination folder directly instead of through a file manager alias.");
          },
          [](const E::SourceIdentityChanged&) { return std::string(kSourceChangedText); },
          [](const E::SourceFingerprintChanged&) { return std::string(kSourceChangedText); },
          [](const E::SourceFingerprintIncomplete&) { return std::string(kSourceNotReverifiedText); },
          [](const E::SourceFingerprintFailed&) { return std::string(kSourceNotReverifiedText); },
          [](const E::OperationInvalidated&) {
            return std::string("The recovery operation is no longer current, so no recovery files were written.");
          },
          [](const E::WriteProbeFailed&) {
            return std::string("The verified destination is not writable. Nothing was recovered.");
          },
          [](const E::DestinationInsideSource&) {
            return L10n::string("Choose a folder outside the protective copy.", L10n::Table::model);
          },
          // Every failure to pin, read or locate the folder reads the same to the user.
          [](const auto&) { return std::string(kNotVerifiedText); },
      },
      value());
}

std::expected<DestinationDirectoryIdentity, DestinationSafetyError> DestinationDirectoryFD::readIdentity(int fd) {
  struct stat status {};
  // A failed fstat becomes DirectoryOpenFailed carrying errno, which the user sees as
  // kNotVerifiedText.
  if (posix::retryEINTR([&] { return ::fstat(fd, &status); }) != 0) {
    return std::unexpected(DestinationSafetyError::DirectoryOpenFailed{errno});
  }
  if (!S_ISDIR(status.st_mode)) return std::unexpected(DestinationSafetyError::NotDirectory{});
  // The device and inode pair is exactly what DestinationDirectoryIdentity's equality compares.
  return DestinationDirectoryIdentity{static_cast<std::uint64_t>(status.st_dev),
                                      static_cast<std::uint64_t>(status.st_ino)};
}

// An empty identityReader, even one passed in explicitly, is replaced by readIdentity, so
// identityReader() is never empty.
DestinationDirectoryFD::DestinationDirectoryFD(int fd, std::filesystem::path canonicalURL,
                                               DestinationDirectoryIdentity identity, bool ownsDescriptor,
                                               IdentityReader identityReader)
    : fd_(fd),
      canonicalURL_(std::move(canonicalURL)),
      identity_(identity),
      ownsDescriptor_(ownsDescriptor),
      identityReader_(identityReader ? std::move(identityReader) : IdentityReader(readIdentity)) {}

DestinationDirectoryFD::~DestinationDirectoryFD() {
  // Releasing keeps fd_ from acting on a descriptor it does not own.
  if (!ownsDescriptor_) (void)fd_.release();
}

}  // namespace kestrune
