#pragma once
// Names under which recovered files are written before they are published, and the tests
// that recognise leftovers of either form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"

namespace kestrune {

struct RecoveryStagingName {
  // hidden: a dot name with a UUID, for ordinary folders; visible: keeps the final name's stem,
  // for folders a sync client manages (it would otherwise upload or mangle dot files).
  enum class Form { hidden, visible };
  Form form = Form::hidden;

  static constexpr std::string_view kMarker = ".thekestrune-";
  static constexpr std::string_view kSuffix = ".partial";

  std::string name(std::optional<std::string_view> finalName, const Uuid& id) const;

  static std::string safeStem(std::optional<std::string_view> stem, std::int64_t maximumBytes);
  static bool isHiddenStagingName(std::string_view name);
  static bool isVisibleStagingName(std::string_view name);

  friend bool operator==(const RecoveryStagingName&, const RecoveryStagingName&) = default;
};

}  // namespace kestrune
