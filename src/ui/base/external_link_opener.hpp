#pragma once
// Opens one of the maker's pages in the user's browser, and only an address that passed the
// page's exact check.

#include "shell/app_metadata.hpp"
#include "shell/kestrune_external_link.hpp"

namespace kestrune {

// False when there is no checked address for the page or the desktop could not open it.
bool openExternalLink(const KestruneExternalLink& link, const AppMetadata& metadata);

}  // namespace kestrune
