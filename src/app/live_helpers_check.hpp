#pragma once
// The smoke start's proof that the programs the application starts are where the application
// finds them, and answer: the disk utility lists the disks, and the decode service draws a
// thumbnail of a small picture made in memory. A build or install that breaks scanning fails here.

#include <optional>
#include <string>

namespace kestrune {

// Nothing when both helpers answered; otherwise a one-line reason naming the helper that failed.
// Blocks for as long as the helpers take (bounded by their own time limits): run it off the main
// thread.
std::optional<std::string> checkLiveHelpers();

}  // namespace kestrune
