/*
 * Draws a small rounded key cap for a keyboard shortcut, spelling the modifier symbols of its key
 * string out as names joined by plus signs; it sizes itself to that text and reads as static text
 * to screen readers.
 */
#include "ui/key_cap.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>

#include "ui/kit_accessibility.hpp"
#include "ui/kit_painting.hpp"
#include "ui/theme.hpp"

namespace kestrune {

namespace {

QFont keyFont() { return KitPainting::systemFont(11, FontWeight::medium); }

class KeyCapInterface : public KitAccessibility::ElementInterface {
 public:
  explicit KeyCapInterface(KeyCap* key) : ElementInterface(key, {QAccessible::StaticText, {}, {}, {}}) {}
};

}  // namespace

// Modifiers are listed in the order they first appear, and every other character joins one key
// that always comes last: "⌘⇧K" gives "Ctrl+Shift+K". ⌘ and ⌃ both become Ctrl, so "⌘⌃A" gives
// "Ctrl+A", and an empty string gives an empty result.
QString KeyCap::displayKeys(const QString& keys) {
  QStringList parts;
  QString key;
  for (const QChar c : keys) {
    QString modifier;
    switch (c.unicode()) {
      case 0x2318:  // ⌘
      case 0x2303:  // ⌃
        modifier = QStringLiteral("Ctrl");
        break;
      case 0x21E7:  // ⇧
        modifier = QStringLiteral("Shift");
        break;
      case 0x2325:  // ⌥
        modifier = QStringLiteral("Alt");
        break;
      default:
        key.append(c);
        continue;
    }
    if (!parts.contains(modifier)) parts.append(modifier);
  }
  if (!key.isEmpty()) parts.append(key);
  return parts.join(QLatin1Char('+'));
}

KeyCap::KeyCap(const QString& keys, std::optional<QString> accessibilityText, QWidget* parent)
    : QWidget(parent), keys_(keys), shown_(displayKeys(keys)) {
  KitAccessibility::install<KeyCap, KeyCapInterface>();
  // With no accessibility text given, a screen reader reads the spelled-out shortcut.
  setAccessibleName(accessibilityText.value_or(shown_));
  // A key is never stretched or squeezed.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KeyCap::sizeHint() const {
  // Each side is at least kMinimumSide, and the width leaves kPadding on both sides of the text.
  const QFontMetrics metrics(keyFont());
  return {std::max(kMinimumSide, KitPainting::textWidth(keyFont(), shown_) + 2 * kPadding),
          std::max(kMinimumSide, metrics.height())};
}

void KeyCap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape(rect());
  painter.fillPath(KitPainting::continuousRoundedRect(shape, kCornerRadius), Theme::color(Theme::control, this));
  KitPainting::strokeInside(painter, shape, kCornerRadius, Theme::color(Theme::border, this), 1);
  painter.setFont(keyFont());
  painter.setPen(Theme::color(Theme::textSecondary, this));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shown_);
}

}  // namespace kestrune
