#pragma once
// A region filled with one colour token, in the current appearance: header and footer bars and
// the panels behind the results screen's rail, inspector and action bar. A picture only.

#include <QWidget>

#include "ui/kit/theme.hpp"

namespace kestrune {

class TokenFill final : public QWidget {
 public:
  explicit TokenFill(const ColorToken& token, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorToken token_;
};

}  // namespace kestrune
