#include "ui/base/notice_alert.hpp"

#include <QPushButton>
#include <QTextDocument>

#include "platform/l10n.hpp"

namespace kestrune {

std::unique_ptr<QMessageBox> makeNoticeAlert(const std::string& title, const std::string& text, QWidget* parent) {
  auto alert = std::make_unique<QMessageBox>(parent);
  alert->setIcon(QMessageBox::NoIcon);
  // Shown as written: a title or explanation may quote a name that looks like markup. The
  // explanation's label guesses its format, so it is handed over as markup of the plain text.
  alert->setTextFormat(Qt::PlainText);
  alert->setText(QString::fromStdString(title));
  alert->setInformativeText(Qt::convertFromPlainText(QString::fromStdString(text), Qt::WhiteSpaceNormal));
  QPushButton* ok =
      alert->addButton(QString::fromStdString(L10n::string("OK", L10n::Table::localizable)), QMessageBox::AcceptRole);
  alert->setDefaultButton(ok);
  alert->setEscapeButton(ok);
  return alert;
}

void showNotice(const std::string& title, const std::string& text, QWidget* parent) {
  makeNoticeAlert(title, text, parent)->exec();
}

}  // namespace kestrune
