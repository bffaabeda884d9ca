#include "ui/windows/about_view.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/l10n.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_opener.hpp"
#include "ui/base/notice_alert.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/base/window_close_keys.hpp"
#include "ui/kit/adaptive_row.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
// Looks the English text up in the localizable table.
QString ui(const char* english) { return qs(L10n::string(english, L10n::Table::localizable)); }

// Used for the content margins and subtracted twice from the window width when the name is fitted.
constexpr int kPadding = 24;

// The application's icon as the running application reports it; a picture only.
class AppIcon : public QWidget {
 public:
  explicit AppIcon(QWidget* parent) : QWidget(parent) { setSide(96); }
  void setSide(int side) { setFixedSize(side, side); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QIcon icon = QApplication::windowIcon();
    // With no application icon set, the widget stays blank but keeps its fixed size.
    if (icon.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    icon.paint(&painter, rect());
  }
};

// A text link in the accent colour: a button for the keyboard and screen readers.
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Tab focus only: a click opens the link without moving the focus ring onto it.
    setFocusPolicy(Qt::TabFocus);
    setFont(Theme::font(13, FontWeight::semibold, TextStyle::body));
  }
  QSize sizeHint() const override {
    // Exactly as large as the text, so AdaptiveRow spaces the links by their text alone.
    return {KitPainting::textWidth(font(), text()), static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    QColor color = Theme::color(Theme::accentText, this);
    // Pressed links fade to 70% opacity.
    if (isDown()) color.setAlphaF(0.7);
    painter.setPen(color);
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
      painter.setPen(QPen(Theme::color(Theme::focusRing, this), 1));
      // Focus is an underline on the last pixel row; the half-pixel offset keeps the 1-pixel line
      // on one row.
      const qreal y = height() - 0.5;
      painter.drawLine(QPointF(0, y), QPointF(width(), y));
    }
  }
};

}  // namespace

AboutView::AboutView(AppearanceBridge& appearance, AppMetadata metadata, Actions actions, QWidget* parent)
    : QWidget(parent), metadata_(std::move(metadata)), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("about.window"));
  setWindowTitle(ui("About The Kestrune"));
  // The styler follows the appearance's current mode and is attached so later mode changes reach
  // it.
  auto* styler = new ThemedWindowStyler(this, {appearance.controller().mode(), true, true, false});
  appearance.attach(styler);
  build();
  // The window is sized after build, so the layout already holds every widget.
  fixSizeWithinScreen(*this, kStandardSize);
  closeWindowFromKeyboard(*this, EscapeCloses::yes);
}

AboutView::~AboutView() = default;

std::optional<std::string> AboutView::checkedAddress(const KestruneExternalLink& link) const {
  // actions_.linkAddress replaces the page's own url when it is set.
  auto address = actions_.linkAddress ? actions_.linkAddress(link, metadata_) : link.url(metadata_);
  if (!address) return std::nullopt;
  // A page may lead to the product page when its own address failed; anything else is left out.
  if (!link.permits(*address) && !KestruneExternalLink::website.permits(*address)) return std::nullopt;
  return address;
}

void AboutView::showLinkFailure(const std::string& address) {
  QMessageBox* alert =
      makeNoticeAlert(L10n::string("The link could not be opened"),
                      L10n::formatted("No application is set to open web pages. You can visit %@ in your web browser.",
                                      L10n::Table::localizable, {address}),
                      this)
          .release();
  alert->setObjectName(QStringLiteral("about.link-failure"));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // Window-modal, so it blocks only this window.
  alert->setWindowModality(Qt::WindowModal);
  alert->show();
}

void AboutView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(this);
  // content is wrapped by scrollingWhereShort, and the column of widgets is laid out inside it.
  outer->addWidget(scrollingWhereShort(this, content));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(8);

  icon_ = new AppIcon(this);
  icon_->setObjectName(QStringLiteral("about.icon"));
  column->addWidget(icon_, 0, Qt::AlignHCenter);

  name_ = new ThemedLabel(qs(metadata_.name), Theme::textPrimary, Theme::font(22, FontWeight::bold, TextStyle::title2),
                          this);
  name_->setObjectName(QStringLiteral("about.name"));
  name_->setAlignment(Qt::AlignCenter);
  name_->setWordWrap(true);
  column->addWidget(name_);
  // Runs right after the label is created because fitName reads name_'s text.
  fitName();

  auto* version = new ThemedLabel(qs(metadata_.versionAndBuild()), Theme::textSecondary,
                                  KitPainting::systemFont(13, FontWeight::regular), this);
  version->setObjectName(QStringLiteral("about.version"));
  version->setAlignment(Qt::AlignCenter);
  column->addWidget(version);
  // The identity reads as one element.
  setAccessibleName(name_->text() + QStringLiteral(", ") + version->text());

  auto* maker = new ThemedLabel(QStringLiteral("Ambervale"), Theme::textPrimary,
                                Theme::font(14, FontWeight::semibold, TextStyle::body), this);
  maker->setObjectName(QStringLiteral("about.maker"));
  maker->setAlignment(Qt::AlignCenter);
  column->addWidget(maker);

  auto* dividerRow = new QHBoxLayout();
  dividerRow->setContentsMargins(24, 4, 24, 4);
  dividerRow->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::hairline, this));
  column->addLayout(dividerRow);

  auto* linksHost = new QWidget(this);
  linksHost->setObjectName(QStringLiteral("about.links"));
  links_ = new AdaptiveRow({Qt::Horizontal, 16}, {Qt::Vertical, 8}, linksHost);
  links_->setContentsMargins(0, 0, 0, 4);
  // Each link is parented to linksHost and placed by links_. The run callback is connected with
  // this as context, so it stops when the window is destroyed.
  const auto addLink = [this, linksHost](const char* objectName, const QString& title, std::function<void()> run) {
    auto* link = new LinkButton(title, linksHost);
    link->setObjectName(QString::fromLatin1(objectName));
    connect(link, &QAbstractButton::clicked, this, std::move(run));
    links_->addWidget(link);
  };
  const auto open = [this](const std::string& address) {
    // The desktop answers on its own thread; the alert belongs to this window, while it lasts.
    DesktopOpenAnswer answered = [window = QPointer<AboutView>(this), address](bool opened) {
      // A successful open needs nothing more. A failure is queued onto the application object's
      // thread, and the QPointer becomes null if the window closed meanwhile, so no alert is
      // shown.
      if (opened) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [window, address] {
            if (window) window->showLinkFailure(address);
          },
          Qt::QueuedConnection);
    };
    if (actions_.openAddress) {
      actions_.openAddress(address, std::move(answered));
    } else {
      openWithDesktop(QUrl(qs(address), QUrl::StrictMode), std::move(answered));
    }
  };
  // A page whose address fails its check gets no link at all. Help is always added.
  if (const auto website = checkedAddress(KestruneExternalLink::website)) {
    addLink("about.website", ui("Website"), [open, address = *website] { open(address); });
  }
  if (const auto support = checkedAddress(KestruneExternalLink::support)) {
    addLink("about.support", ui("Support"), [open, address = *support] { open(address); });
  }
  addLink("about.help", ui("Help"), [this] {
    if (actions_.openHelp) actions_.openHelp();
  });
  column->addWidget(linksHost);

  auto* check = new VeltraButton(ui("Check for Updates…"), SecondaryButtonStyle{VeltraControlSize::compact}, this);
  check->setObjectName(QStringLiteral("about.check-for-updates"));
  check->setAccessibleDescription(ui("Checks for a signed update for The Kestrune"));
  connect(check, &VeltraButton::clicked, this, [this] {
    if (actions_.checkForUpdates) actions_.checkForUpdates();
  });
  column->addWidget(check, 0, Qt::AlignHCenter);

  column->addStretch(1);

  auto* copyright =
      new ThemedLabel(qs(metadata_.copyrightLine), Theme::textSecondary, Theme::Typography::caption(), this);
  copyright->setObjectName(QStringLiteral("about.copyright"));
  copyright->setAlignment(Qt::AlignCenter);
  copyright->setWordWrap(true);
  // Kept so measureCopyright can run again after a font change.
  copyright_ = copyright;
  measureCopyright();
  column->addWidget(copyright, 0, Qt::AlignHCenter);
}

void AboutView::measureCopyright() {
  // As wide as the line needs up to 300 points; a longer line wraps within that.
  copyright_->setFixedWidth(std::min(300, KitPainting::textWidth(copyright_->font(), copyright_->text())));
}

void AboutView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop's text size changed: what was measured in the old type is measured again, once
  // every label has its new type.
  if (event->type() == QEvent::FontChange && name_ != nullptr) remeasureCall_.request();
}

void AboutView::fitName() {
  // Two lines at most: the name shrinks down to three quarters of its size before it is cut.
  const int width = (accessibilityLayout_ ? kAccessibilitySize.width() : kStandardSize.width()) - 2 * kPadding;
  QFont font = Theme::font(22, FontWeight::bold, TextStyle::title2);
  const qreal full = font.pointSizeF();
  // Shrinks in 5% steps and stops at the first size that fits in two lines. If none fits, the last
  // size tried is kept, and the height cap below cuts the rest.
  for (qreal scale = 1.0; scale >= 0.75; scale -= 0.05) {
    font.setPointSizeF(full * scale);
    const QFontMetricsF metrics(font);
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 10000), Qt::TextWordWrap, name_->text());
    if (bounds.height() <= 2 * metrics.lineSpacing() + 1) break;
  }
  name_->setFont(font);
  name_->setMaximumHeight(static_cast<int>(std::ceil(2 * QFontMetricsF(font).lineSpacing())) + 2);
}

void AboutView::setAccessibilityLayout(bool accessibility) {
  if (accessibility == accessibilityLayout_) return;
  accessibilityLayout_ = accessibility;
  // icon_ is created as an AppIcon in build, which is what the cast relies on.
  static_cast<AppIcon*>(icon_)->setSide(accessibility ? 72 : 96);
  fixSizeWithinScreen(*this, accessibility ? kAccessibilitySize : kStandardSize);
  // The new width changes how the name wraps, so it is fitted again.
  fitName();
}

}  // namespace kestrune
