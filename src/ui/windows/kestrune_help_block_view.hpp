#pragma once
// One block of a guide page as the article shows it: a numbered step, a plain paragraph, a hint
// callout for tips or a warning callout for important blocks. The view has no state of its own;
// the article makes a new one for every page it shows. Its text wraps to the width it is given,
// is never cut off, and can be selected and copied.

#include <QWidget>

#include "shell/kestrune_help_topic.hpp"

namespace kestrune {

namespace help {
class ReadingLabel;
}

class KestruneHelpBlockView : public QWidget {
  Q_OBJECT

 public:
  explicit KestruneHelpBlockView(KestruneHelpBlock block, QWidget* parent = nullptr);

  const KestruneHelpBlock& block() const { return block_; }
  // The label holding the block's text.
  help::ReadingLabel* bodyLabel() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  KestruneHelpBlock block_;
  help::ReadingLabel* body_ = nullptr;
};

}  // namespace kestrune
