#include "ui/base/external_link_opener.hpp"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <vector>

namespace kestrune {
namespace {

// Stands in for the browser: records what the desktop was asked to open.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST(ExternalLinkOpener, HandsTheDesktopOnlyTheCheckedAddress) {
  UrlRecorder browser;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
  const AppMetadata metadata(InfoDictionary{}, 2031);
  EXPECT_TRUE(openExternalLink(KestruneExternalLink::support, metadata));
  EXPECT_TRUE(openExternalLink(KestruneExternalLink::website, metadata));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

  ASSERT_EQ(browser.opened.size(), 2u);
  EXPECT_EQ(browser.opened[0].toString(), QLatin1String("https://www.ambervale.com/support/"));
  EXPECT_EQ(browser.opened[1].toString(), QLatin1String("https://www.ambervale.com/product/the-kestrune/"));
}

}  // namespace
}  // namespace kestrune

#include "external_link_opener_test.moc"
