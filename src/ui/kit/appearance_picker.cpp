/*
 * Builds the Light/Dark segmented picker over the appearance controller. Each segment's value is
 * its mode's raw value; the getter reads the controller's mode, and the setter parses the chosen
 * value back and writes it. A subscription keeps the display in step with the controller.
 */
#include "ui/kit/appearance_picker.hpp"

#include "platform/l10n.hpp"

namespace kestrune {

namespace {

QString localized(std::string_view english) { return QString::fromStdString(L10n::string(english)); }
QString raw(ThemeMode mode) { return QString::fromLatin1(rawValue(mode)); }

std::vector<SegmentedPicker::Segment> appearanceSegments() {
  return {
      {raw(ThemeMode::light), localized("Light"), "sun.max", localized("Switch to light appearance")},
      {raw(ThemeMode::dark), localized("Dark"), "moon", localized("Switch to dark appearance")},
  };
}

}  // namespace

AppearancePicker::AppearancePicker(AppearanceController& appearance, Presentation presentation,
                                   const QString& accessibilityIdentifier, QWidget* parent)
    : SegmentedPicker(localized("Appearance"),
                      {[&appearance] { return QVariant(raw(appearance.mode())); },
                       [&appearance](const QVariant& value) {
                         // A value that names no mode is ignored, and the mode stays as it was.
                         if (const auto mode = themeModeFromRawValue(value.toString().toStdString())) {
                           appearance.setMode(*mode);
                         }
                       }},
                      appearanceSegments(), presentation, VeltraControlSize::compact, parent),
      appearance_(appearance) {
  setObjectName(accessibilityIdentifier);
  // Only mode changes refresh the picker; other shell properties are ignored. The call after
  // subscribing shows the current mode from the start.
  subscription_ = appearance_.changes().subscribe([this](ShellProperty property) {
    if (property == ShellProperty::mode) follow();
  });
  follow();
}

void AppearancePicker::follow() {
  refresh();
  // The display name is already in the user's language.
  setAccessibleValue(QString::fromStdString(displayName(appearance_.mode())));
}

}  // namespace kestrune
