#pragma once
// The first block of the picker's workspace: what the selected source is (an icon badge, its
// name and kind, its size and a few facts that differ for a card, a disk image and a protective
// copy), or, with nothing selected, a placeholder that says what to do. Read-only.

#include <QWidget>

#include <string>
#include <vector>

#include "disk/removable_disk.hpp"

namespace kestrune {

struct SourceFact {
  enum class Style { plain, monospaced, numeric };
  std::string label;  // English, looked up when shown
  std::string value;  // shown unchanged (neutralised)
  Style style = Style::plain;
  friend bool operator==(const SourceFact&, const SourceFact&) = default;
};

// The facts of a source in the order they are shown.
std::vector<SourceFact> sourceFacts(const RemovableDisk& disk);
// The line under the title: "Disk image", "Protective copy", or media name · id for a card.
std::string sourceDetailSubtitle(const RemovableDisk& disk);

class SourceDetailPane : public QWidget {
  Q_OBJECT

 public:
  SourceDetailPane(const RemovableDisk& disk, bool largeText, QWidget* parent = nullptr);
};

// Shown in the pane's place while no source is selected; `anySources` picks the text.
class NoSelectionPanel : public QWidget {
  Q_OBJECT

 public:
  NoSelectionPanel(bool anySources, QWidget* parent = nullptr);
  static std::string text(bool anySources);
};

}  // namespace kestrune
