#include "ui/base/window_close_keys.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace kestrune {

void closeWindowFromKeyboard(QWidget& window, EscapeCloses escape) {
  // Through close(), not hide(): the window's own close handling runs as for the title bar.
  auto* close = new QShortcut(QKeySequence::Close, &window, &window, &QWidget::close, Qt::WindowShortcut);
  close->setObjectName(QStringLiteral("window.close"));
  if (escape == EscapeCloses::yes) {
    auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), &window, &window, &QWidget::close, Qt::WindowShortcut);
    cancel->setObjectName(QStringLiteral("window.close-escape"));
  }
}

}  // namespace kestrune
