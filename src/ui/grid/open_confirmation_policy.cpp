#include "ui/grid/open_confirmation_policy.hpp"

#include "platform/l10n.hpp"

namespace kestrune {

std::optional<OpenConfirmationPolicy::Prompt> OpenConfirmationPolicy::prompt(std::int64_t fileCount) {
  if (fileCount <= kLimitWithoutAsking) return std::nullopt;
  // "files" in the message and "Files" on the button are two different texts.
  return Prompt{
      L10n::format(L10n::string("Open %lld files?"), {fileCount}),
      L10n::string("Each file is copied from the card to temporary storage and opened in its default app. Opening "
                   "this many at once can take a while and open many windows."),
      L10n::format(L10n::string("Open %lld Files"), {fileCount}),
      L10n::string("Cancel"),
  };
}

}  // namespace kestrune
