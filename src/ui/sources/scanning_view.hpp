#pragma once
// The main window's screen while a scan runs: what the scan is doing, how much of the source has
// been read and how many photos were found so far, with Cancel (back to the picker) and Pause &
// Show Results (Return). It reads the model and starts no work.

#include <QWidget>

#include <array>
#include <cstdint>
#include <string>

class QShortcut;

namespace kestrune {

class ModelBridge;
class ProgressStageCard;
class SpreadTexts;
class ThemedLabel;
class VeltraButton;
class VeltraProgressBar;

// "%lld%% of card scanned", the fraction's whole percent truncated.
std::string scanningPercentText(double fraction);
// "%lld photo found" / "%lld photos found".
std::string scanningFoundText(std::int64_t count);

class ScanningView : public QWidget {
  Q_OBJECT

 public:
  explicit ScanningView(ModelBridge& bridge, QWidget* parent = nullptr);

  ProgressStageCard* card() const { return card_; }
  VeltraButton* pauseButton() const { return pause_; }
  VeltraButton* cancelButton() const { return cancel_; }
  VeltraProgressBar* progressBar() const { return bar_; }
  SpreadTexts* progressTexts() const { return texts_; }

 private:
  void refresh();

  ModelBridge& bridge_;
  ProgressStageCard* card_ = nullptr;
  VeltraProgressBar* bar_ = nullptr;
  SpreadTexts* texts_ = nullptr;
  ThemedLabel* percent_ = nullptr;
  ThemedLabel* found_ = nullptr;
  VeltraButton* cancel_ = nullptr;
  VeltraButton* pause_ = nullptr;
  // Return and Enter, which click Pause.
  std::array<QShortcut*, 2> defaultKeys_{};
};

}  // namespace kestrune
