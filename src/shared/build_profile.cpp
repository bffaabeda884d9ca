#include "shared/build_profile.hpp"

namespace kestrune {

// Nothing else may be defined here: a release-profile program links its own copy of this file
// ahead of the libraries, so the libraries' copy is never taken from its archive.
bool isReleaseBuild() noexcept { return KESTRUNE_RELEASE_PROFILE != 0; }

}  // namespace kestrune
