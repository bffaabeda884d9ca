#pragma once
// The build's profile: fixed when building, never chosen at run time. Only build_profile.cpp is
// compiled with the profile's definition, so everything else is the same code in both profiles,
// and a release-profile program can be linked from the very libraries of a development build.

namespace kestrune {

// A release build trusts only installed peers (see decode_peer_trust_policy.hpp) and leaves
// debug messages out of the journal; a development build does neither.
bool isReleaseBuild() noexcept;

}  // namespace kestrune
