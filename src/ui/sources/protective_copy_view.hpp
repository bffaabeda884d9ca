#pragma once
// The main window's screen while a protective copy is made or continued: what the copy is doing,
// how much of the card has been copied and how much did not read, whether the second pass over
// the unread parts runs, with Cancel and Pause (Return). It reads the model and starts no work.

#include <QWidget>

#include <array>
#include <optional>
#include <string>

#include "recovery/protective_copy_engine.hpp"
#include "ui/sources/picker_model_calls.hpp"

class QShortcut;

namespace kestrune {

class ModelBridge;
class ProgressStageCard;
class SpreadTexts;
class ThemedLabel;
class VeltraButton;
class VeltraProgressBar;

// "%@ of %@ copied" with the readable bytes and the total.
std::string copyCopiedText(const ProtectiveCopyEngine::Progress& progress);
// "%@ did not read", or nothing while every byte tried has read.
std::optional<std::string> copyUnreadText(const ProtectiveCopyEngine::Progress& progress);
// Tried bytes (readable or not) over the total, at most 1; nothing without a total.
std::optional<double> copyFraction(const std::optional<ProtectiveCopyEngine::Progress>& progress);

class ProtectiveCopyView : public QWidget {
  Q_OBJECT

 public:
  // Pause and Cancel go through `calls`; an empty call leaves its button disabled.
  ProtectiveCopyView(ModelBridge& bridge, PickerModelCalls calls = PickerModelCalls::pending(),
                     QWidget* parent = nullptr);

  ProgressStageCard* card() const { return card_; }
  VeltraButton* pauseButton() const { return pause_; }
  VeltraButton* cancelButton() const { return cancel_; }
  VeltraProgressBar* progressBar() const { return bar_; }
  SpreadTexts* amounts() const { return amounts_; }
  ThemedLabel* secondPassNote() const { return note_; }

 private:
  void refresh();

  ModelBridge& bridge_;
  PickerModelCalls calls_;
  ProgressStageCard* card_ = nullptr;
  VeltraProgressBar* bar_ = nullptr;
  SpreadTexts* amounts_ = nullptr;
  ThemedLabel* copied_ = nullptr;
  ThemedLabel* unread_ = nullptr;
  ThemedLabel* note_ = nullptr;
  VeltraButton* cancel_ = nullptr;
  VeltraButton* pause_ = nullptr;
  // Return and Enter, which click Pause.
  std::array<QShortcut*, 2> defaultKeys_{};
};

}  // namespace kestrune
