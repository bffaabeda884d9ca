#pragma once
// The picker's offer for a source with a saved scan: when it was saved and how many photos it
// holds, and the choice to view those results, continue the scan from its checkpoint (only
// while it is not complete) or forget it.

#include <QWidget>

#include <functional>
#include <string>

#include "model/app_model.hpp"

namespace kestrune {

class VeltraButton;

// A date with the month abbreviated and the time shortened, in the user's locale and time zone.
std::string abbreviatedDateTimeText(const AppModel::Date& date);

class SavedScanPanel : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> viewResults;
    std::function<void()> continueScan;
    // Empty while the model cannot forget a saved scan: the button is then disabled.
    std::function<void()> forget;
  };

  // "Previous scan complete" or "Previous scan available".
  static std::string title(const AppModel::ResumableSummary& summary);
  // "%lld photo(s) · saved <date>".
  static std::string subtitle(const AppModel::ResumableSummary& summary);

  // `actionsDisabled` disables all three buttons.
  SavedScanPanel(const AppModel::ResumableSummary& summary, bool actionsDisabled, Actions actions,
                 QWidget* parent = nullptr);

  VeltraButton* viewResultsButton() const { return viewResults_; }
  VeltraButton* continueScanButton() const { return continueScan_; }
  VeltraButton* forgetButton() const { return forget_; }

 private:
  VeltraButton* viewResults_ = nullptr;
  VeltraButton* continueScan_ = nullptr;
  VeltraButton* forget_ = nullptr;
};

}  // namespace kestrune
