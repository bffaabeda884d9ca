#include "ui/base/notice_alert.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>

#include <algorithm>

#include "platform/l10n.hpp"

namespace kestrune {

QString applicationWindowTitle() { return QString::fromStdString(L10n::string("The Kestrune")); }

namespace {

// Room the window manager takes in a title bar beside the title: its buttons and padding.
constexpr int kTitleBarReserve = 150;
// Below this an alert's explanation wraps into a narrow column.
constexpr int kMinimumWidth = 420;

// The toolkit's message box sizes itself from its explanation alone and within a fraction of
// the screen, so a short box can cut its title. This one widens itself afterwards each time the
// toolkit has sized it.
class FittedAlert final : public QMessageBox {
 public:
  explicit FittedAlert(QWidget* parent) : QMessageBox(parent) {
    if (auto* heading = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      QFont font = heading->font();
      font.setWeight(QFont::DemiBold);
      font.setPointSizeF(font.pointSizeF() * 1.1);
      heading->setFont(font);
    }
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    fit();
  }
  bool event(QEvent* event) override {
    const bool handled = QMessageBox::event(event);
    if (event->type() == QEvent::LayoutRequest && isVisible()) fit();
    return handled;
  }

 private:
  void fit() {
    if (fitting_ || layout() == nullptr) return;
    fitting_ = true;
    layout()->activate();
    int wanted = std::max(kMinimumWidth, width());
    QFont barFont = QApplication::font();
    barFont.setBold(true);
    wanted = std::max(wanted, QFontMetrics(barFont).horizontalAdvance(windowTitle()) + kTitleBarReserve);
    if (auto* heading = findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); heading && heading->isVisible()) {
      // Whatever surrounds the heading stays; the heading gets its whole line.
      const int around = width() - heading->width();
      wanted = std::max(wanted, heading->fontMetrics().horizontalAdvance(heading->text()) + around + 2);
    }
    if (const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen()) {
      wanted = std::min(wanted, shown->availableGeometry().width() * 9 / 10);
    }
    if (wanted > width()) {
      const int height =
          layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(wanted) : layout()->totalMinimumSize().height();
      setFixedSize(wanted, std::max(height, layout()->totalMinimumSize().height()));
    }
    fitting_ = false;
  }

  bool fitting_ = false;
};

}  // namespace

std::unique_ptr<QMessageBox> makeAlert(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                                       QWidget* parent) {
  auto alert = std::make_unique<FittedAlert>(parent);
  alert->setIcon(icon);
  alert->setWindowTitle(applicationWindowTitle());
  // Shown as written: a title or explanation may quote a name that looks like markup. The
  // explanation's label guesses its format, so it is handed over as markup of the plain text.
  alert->setTextFormat(Qt::PlainText);
  alert->setText(QString::fromStdString(title));
  alert->setInformativeText(Qt::convertFromPlainText(QString::fromStdString(text), Qt::WhiteSpaceNormal));
  return alert;
}

std::unique_ptr<QMessageBox> makeNoticeAlert(const std::string& title, const std::string& text, QWidget* parent) {
  auto alert = makeAlert(QMessageBox::NoIcon, title, text, parent);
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
