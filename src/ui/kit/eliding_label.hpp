#pragma once
// A plain-text label in a theme colour that wraps onto at most a given number of lines and cuts
// what does not fit with an ellipsis, at the end or in the middle (a path keeps its start and its
// file name). The text is drawn, never read as markup. Screen readers meet it as a label whose
// name is the full text, cut or not.

#include <QWidget>

#include "ui/kit/theme.hpp"

namespace kestrune {

class ElidingLabel : public QWidget {
  Q_OBJECT

 public:
  // `maxLines` 0 means as many as the text needs.
  ElidingLabel(const QString& text, const ColorToken& color, const QFont& font, int maxLines = 1,
               Qt::TextElideMode elide = Qt::ElideRight, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  void setMaxLines(int maxLines);
  void setColorToken(const ColorToken& color);
  void setAlignment(Qt::Alignment alignment);

  // The lines drawn at `width`.
  QStringList shownLines(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return maxLines_ != 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList wrapped(const QString& text, int width) const;

  QString text_;
  ColorToken color_;
  int maxLines_;
  Qt::TextElideMode elide_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace kestrune
