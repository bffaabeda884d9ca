/*
 * Shows a shortcut as a small rounded key. The constructor turns the design's modifier symbols
 * into desktop names once, and that text sets both the key's size and its picture. The static
 * `sizeFor` and `paint` hold all the metrics and drawing, so other controls can draw the same key;
 * the widget itself only calls them with theme colours. The accessibility interface reads the
 * hidden flag on every query.
 */
#include "ui/kit/key_cap.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// Every key uses this one font, whether the widget draws it or another control does, so `sizeFor`
// and `paint` agree.
QFont keyFont() { return KitPainting::systemFont(11, FontWeight::medium); }

class KeyCapInterface : public KitAccessibility::ElementInterface {
 public:
  explicit KeyCapInterface(KeyCap* key) : ElementInterface(key, {QAccessible::StaticText, {}, {}, {}}), key_(key) {}

  QAccessible::State state() const override {
    QAccessible::State state = ElementInterface::state();
    // Checked on each query, so `setHiddenFromAccessibility` takes effect without a new interface.
    if (key_->isHiddenFromAccessibility()) {
      state.invisible = true;
      state.focusable = false;
    }
    return state;
  }
  QString text(QAccessible::Text t) const override {
    return key_->isHiddenFromAccessibility() ? QString() : ElementInterface::text(t);
  }

 private:
  KeyCap* key_;
};

}  // namespace

QString KeyCap::displayKeys(const QString& keys) {
  QStringList parts;
  QString key;
  // Modifiers are collected in the order met, each only once, and all other characters join into
  // the key: "⇧⌘F" gives "Shift+Ctrl+F" and "⌘⌃K" gives "Ctrl+K".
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
    // ⌘ and ⌃ both map to Ctrl, so only the first of them adds it.
    if (!parts.contains(modifier)) parts.append(modifier);
  }
  if (!key.isEmpty()) parts.append(key);
  return parts.join(QLatin1Char('+'));
}

KeyCap::KeyCap(const QString& keys, std::optional<QString> accessibilityText, QWidget* parent)
    : QWidget(parent), keys_(keys), shown_(displayKeys(keys)) {
  KitAccessibility::install<KeyCap, KeyCapInterface>();
  // Without a text of its own, the key is read as shown, for example "Ctrl+F".
  setAccessibleName(accessibilityText.value_or(shown_));
  // A key is never stretched or squeezed.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KeyCap::setHiddenFromAccessibility(bool hidden) { hiddenFromAccessibility_ = hidden; }

QSize KeyCap::sizeFor(const QString& shown) {
  const QFontMetrics metrics(keyFont());
  // The text width plus 5 points on each side, never under 18. Text 30 points wide gives a width
  // of 40; the height is 18 unless the font height is taller.
  return {std::max(kMinimumSide, KitPainting::textWidth(keyFont(), shown) + 2 * kPadding),
          std::max(kMinimumSide, metrics.height())};
}

QSize KeyCap::sizeHint() const { return sizeFor(shown_); }

void KeyCap::paint(QPainter& painter, const QRectF& area, const QString& shown, const QColor& fill,
                   const QColor& border, const QColor& text) {
  // Saved and restored, so a control that draws a key keeps its own pen, font and render hints.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(KitPainting::continuousRoundedRect(area, kCornerRadius), fill);
  // Stroked inside the area, so the 1-point border does not spill past the key's size.
  KitPainting::strokeInside(painter, area, kCornerRadius, border, 1);
  painter.setFont(keyFont());
  painter.setPen(text);
  painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, shown);
  painter.restore();
}

void KeyCap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), shown_, Theme::color(Theme::control, this), Theme::color(Theme::border, this),
        Theme::color(Theme::textSecondary, this));
}

}  // namespace kestrune
