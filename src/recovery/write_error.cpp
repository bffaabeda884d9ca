/*
 * Gives WriteError its two behaviours, whether a batch goes on after it and its fixed user text,
 * and unwraps a WriteFailure to the error it carries. std::visit needs a lambda that accepts each
 * case, so each case of WriteErrorCases::Base has its own text here, none of it translated.
 */
#include "recovery/write_error.hpp"

namespace kestrune::RecoveryWriter {

// Four cases let the batch continue with the next file: an invalid request, an unsafe subdirectory
// name, a file hidden by the system and a cancellation. Every other case ends the batch,
// InternalFailure included.
bool WriteError::stopsBatch() const noexcept {
  return !(is<InvalidRequest>() || is<InvalidSubdirectory>() || is<HiddenBySystem>() || is<Cancelled>());
}

std::string WriteError::description() const {
  // Only DestinationNotWritable and InvalidRequest add their own text to the message. The codes,
  // offsets and byte counts carried by the other cases never reach the user text.
  return std::visit(
      Overloaded{
          [](const DestinationNotWritable& c) { return "Can't write to that folder: " + c.text; },
          [](const InvalidRequest& c) { return "The recovery request is invalid: " + c.text; },
          [](const SubdirectoryCreateFailed&) {
            // The create and open failures of a subdirectory share this one text, so the user
            // cannot tell them apart.
            return std::string("An organized output folder could not be opened safely.");
          },
          [](const SubdirectoryOpenFailed&) {
            return std::string("An organized output folder could not be opened safely.");
          },
          [](const TemporaryCreateFailed&) {
            return std::string("A private temporary recovery file could not be created.");
          },
          [](const PermissionsFailed&) {
            return std::string("The private permissions for the recovery file could not be set.");
          },
          [](const Cancelled&) { return std::string("Recovery was cancelled before the file was published."); },
          [](const EmptyRead&) {
            return std::string("The card returned no data before the recovered file was complete.");
          },
          [](const ShortRead&) {
            return std::string("The card returned fewer bytes than the recovered file requires.");
          },
          [](const OversizedRead&) {
            return std::string("The card returned more data than the recovery request allowed.");
          },
          [](const SourceReadFailed&) { return std::string("The card could not be read while recovering this file."); },
          [](const DestinationWriteFailed&) {
            return std::string("The destination stopped accepting recovered data.");
          },
          [](const SynchronizeFailed&) {
            return std::string("The recovered file could not be synchronized to storage.");
          },
          [](const CloseFailed&) { return std::string("The recovered file could not be closed safely."); },
          [](const ExclusiveClaimFailed&) {
            return std::string("A collision-safe final filename could not be claimed.");
          },
          [](const PublicationUncertain&) {
            return std::string("A recovered file was published, but its final durability could not be confirmed.");
          },
          [](const CleanupFailed&) { return std::string("A temporary recovery file could not be removed safely."); },
          [](const DestinationIdentityChanged&) {
            return std::string("The verified destination changed, so recovery was stopped before writing.");
          },
          [](const InvalidSubdirectory&) { return std::string("An organized output folder name was not safe."); },
          [](const SubdirectoryOnDifferentDevice&) {
            return std::string("An organized output folder crossed onto a different disk.");
          },
          [](const HiddenBySystem&) {
            // Unlike the other cases, this text tells the user the file was saved.
            return std::string("Hidden by the system: the file was saved, but Linux hides it in the file manager.");
          },
          [](const InternalFailure&) {
            return std::string("An internal error stopped the recovery before the file was published.");
          },
      },
      value());
}

// A classified failure is unwrapped to the error it marks, so callers read one WriteError either
// way. The reference points into `failure` and is valid only while it lives.
const WriteError& underlyingError(const WriteFailure& failure) noexcept {
  if (const auto* classifiedFailure = std::get_if<ClassifiedWriteFailure>(&failure)) {
    return classifiedFailure->underlying;
  }
  // With only two alternatives and the classified one ruled out above, this std::get cannot throw.
  return std::get<WriteError>(failure);
}

}  // namespace kestrune::RecoveryWriter
