#pragma once
// The full-window layout of a long-running stage of the workflow (scanning, protective copy): one
// card centred on the window background with a symbol badge, a status line, a progress area, a
// row of actions and a footnote. The card is 420 to 620 points wide; it scrolls vertically when
// the window is too short for it; the actions stand in a row 12 points apart, or stack 8 points
// apart when the row does not fit. It has no behaviour of its own.

#include <QAbstractButton>
#include <QList>
#include <QScrollArea>
#include <QShortcut>
#include <QWidget>

#include <array>

#include <string>

#include "ui/kit/adaptive_row.hpp"
#include "ui/kit/themed_label.hpp"

namespace kestrune {

// The rounded badge with the stage's symbol; decoration only.
class ProgressStageBadge : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSide = 56;
  static constexpr qreal kCornerRadius = 10;
  static constexpr qreal kSymbolSize = 24;

  explicit ProgressStageBadge(std::string symbol, QWidget* parent = nullptr);
  const std::string& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
};

class ProgressStageCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kOuterPadding = 24;
  static constexpr int kCardPadding = 24;
  static constexpr int kItemSpacing = 16;
  static constexpr int kMinimumCardWidth = 420;
  static constexpr int kMaximumCardWidth = 620;
  static constexpr int kActionSpacing = 12;
  static constexpr int kStackedActionSpacing = 8;

  // `status` and `footnote` are shown verbatim (callers pass localised text); the status label's
  // object name is `statusIdentifier`. The card takes `progress` and `actions` as its children.
  ProgressStageCard(std::string symbol, const QString& status, const QString& statusIdentifier, const QString& footnote,
                    QWidget* progress, const QList<QWidget*>& actions, QWidget* parent = nullptr);

  void setStatus(const QString& status);
  void setFootnote(const QString& footnote);
  // Gives the keyboard to the status line: a screen reader reads what the stage is doing, Return
  // still reaches the default button and Space ends nothing by accident. Tab passes the line by.
  void focusStatus();

  QWidget* card() const { return card_; }
  ThemedLabel* statusLabel() const { return status_; }
  ThemedLabel* footnoteLabel() const { return footnote_; }
  ProgressStageBadge* badge() const { return badge_; }
  QScrollArea* scrollArea() const { return scroll_; }
  AdaptiveRow* actionRow() const { return actions_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QScrollArea* scroll_;
  QWidget* card_;
  ProgressStageBadge* badge_;
  ThemedLabel* status_;
  ThemedLabel* footnote_;
  AdaptiveRow* actions_;
};

// Makes `card` fill `screen` edge to edge, and Return and Enter anywhere in the screen's window click
// `defaultButton`. The two keys are returned so the screen enables them together with the button.
std::array<QShortcut*, 2> installStageCard(QWidget* screen, ProgressStageCard* card, QAbstractButton* defaultButton);

}  // namespace kestrune
