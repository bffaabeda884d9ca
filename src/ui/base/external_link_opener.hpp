#pragma once
// Opens one of the maker's pages in the user's browser, and only an address that passed the
// page's exact check.

#include "shell/app_metadata.hpp"
#include "shell/kestrune_external_link.hpp"
#include "ui/base/desktop_opener.hpp"

namespace kestrune {

// Any thread; returns at once. The answer is false, at once, when there is no checked address
// for the page, and otherwise the desktop's (see openWithDesktop).
void openExternalLink(const KestruneExternalLink& link, const AppMetadata& metadata, DesktopOpenAnswer answered);

}  // namespace kestrune
