#include "carving/recovered_file.hpp"

#include <array>

#include <fmt/format.h>

namespace kestrune {

namespace {

constexpr std::array<RecoveredFileOrigin, 3> kAllOrigins{RecoveredFileOrigin::carved, RecoveredFileOrigin::listedDeleted,
                                                         RecoveredFileOrigin::listedLive};

}  // namespace

std::string_view rawValue(RecoveredFileOrigin origin) {
  switch (origin) {
    case RecoveredFileOrigin::carved:
      return "carved";
    case RecoveredFileOrigin::listedDeleted:
      return "listedDeleted";
    case RecoveredFileOrigin::listedLive:
      return "listedLive";
  }
  return {};
}

std::optional<RecoveredFileOrigin> recoveredFileOriginFromRawValue(std::string_view raw) {
  for (const RecoveredFileOrigin origin : kAllOrigins) {
    if (rawValue(origin) == raw) return origin;
  }
  return std::nullopt;
}

std::span<const RecoveredFileOrigin> allRecoveredFileOrigins() { return kAllOrigins; }

std::string RecoveredFile::suggestedName() const {
  if (originalName && !originalName->empty()) return *originalName;
  return fmt::format("IMG_{:05d}.{}", index, ext);
}

}  // namespace kestrune
