#pragma once
// The device descriptor handed to the decode service: a private duplicate that is read-only and
// close-on-exec, so that the service can never write to the card and no child it might start
// inherits it. The application's own descriptor is not touched.

#include <expected>
#include <functional>
#include <variant>

#include "platform/unique_fd.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct DecodeDescriptorErrorCases {
  struct InspectionFailed {
    int errnoValue = 0;
    friend bool operator==(const InspectionFailed&, const InspectionFailed&) = default;
  };
  struct DuplicationFailed {
    int errnoValue = 0;
    friend bool operator==(const DuplicationFailed&, const DuplicationFailed&) = default;
  };
  struct NotReadOnly {
    friend bool operator==(const NotReadOnly&, const NotReadOnly&) = default;
  };
  struct CloseOnExecUnavailable {
    friend bool operator==(const CloseOnExecUnavailable&, const CloseOnExecUnavailable&) = default;
  };
  using Base = VariantError<InspectionFailed, DuplicationFailed, NotReadOnly, CloseOnExecUnavailable>;
};

// No user texts: the decode client reports these through diagnostics.
class DecodeDescriptorError : public DecodeDescriptorErrorCases, public DecodeDescriptorErrorCases::Base {
 public:
  using Base::Base;
};

class DecodeDescriptorGuard {
 public:
  // The one system call the guard makes, replaceable so that tests can make any step fail.
  // Called as fcntl(fd, command, argument); returns what fcntl(2) returns, errno set on failure.
  struct Operations {
    std::function<int(int fd, int command, int argument)> fcntl;
    static Operations live();
  };

  // A descriptor opened for writing, or an O_PATH descriptor (which only names a file and whose
  // access mode reads as read-only), is refused with notReadOnly before anything is duplicated.
  static std::expected<UniqueFd, DecodeDescriptorError> duplicateReadOnlyCloseOnExec(int fd);
  static std::expected<UniqueFd, DecodeDescriptorError> duplicateReadOnlyCloseOnExec(int fd,
                                                                                     const Operations& operations);
};

}  // namespace kestrune
