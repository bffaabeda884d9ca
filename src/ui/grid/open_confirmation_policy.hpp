#pragma once
// Opening many photos at once copies each from the card and opens as many windows: above 20 the
// user is asked first. Every screen that opens photos asks through this.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

struct OpenConfirmationPolicy {
  static constexpr std::int64_t kLimitWithoutAsking = 20;

  struct Prompt {
    std::string message;
    std::string informative;
    std::string confirmTitle;
    std::string cancelTitle;
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };

  // None for up to 20 files.
  static std::optional<Prompt> prompt(std::int64_t fileCount);
};

}  // namespace kestrune
