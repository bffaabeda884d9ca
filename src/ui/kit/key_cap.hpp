#pragma once
// A keyboard shortcut drawn as a small key beside the control it triggers, with its own text for
// screen readers. Shortcuts are written with the design's key symbols ("⌘F", "⇧⌘F"); on Linux
// the key shows the names the desktop uses ("Ctrl+F", "Shift+Ctrl+F").

#include <QWidget>

class QPainter;

#include <optional>

namespace kestrune {

class KeyCap : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinimumSide = 18;
  static constexpr int kPadding = 5;
  static constexpr qreal kCornerRadius = 4;

  // `accessibilityText` is what screen readers say instead of the keys; without it they read
  // the keys as shown.
  explicit KeyCap(const QString& keys, std::optional<QString> accessibilityText = std::nullopt,
                  QWidget* parent = nullptr);

  // The modifier symbols turned into the desktop's names, joined with "+", in the order given:
  // ⌘ Ctrl, ⇧ Shift, ⌥ Alt, ⌃ Ctrl (once). Other characters are the key itself.
  static QString displayKeys(const QString& keys);

  const QString& keys() const { return keys_; }
  const QString& shownKeys() const { return shown_; }

  // A key beside a control that already names its shortcut is decoration: screen readers skip it.
  void setHiddenFromAccessibility(bool hidden);
  bool isHiddenFromAccessibility() const { return hiddenFromAccessibility_; }

  // The size of a key showing `shown` (already in the desktop's names), and the key drawn into
  // `area` in the given colours: for controls that draw a key as part of their own picture.
  static QSize sizeFor(const QString& shown);
  static void paint(QPainter& painter, const QRectF& area, const QString& shown, const QColor& fill,
                    const QColor& border, const QColor& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString keys_;
  QString shown_;
  bool hiddenFromAccessibility_ = false;
};

}  // namespace kestrune
