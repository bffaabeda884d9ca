#include "ui/base/external_link_opener.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace kestrune {

bool openExternalLink(const KestruneExternalLink& link, const AppMetadata& metadata) {
  const auto address = link.url(metadata);
  if (!address) return false;
  // The support page may have given way to the website; either way the address handed to the
  // desktop is checked once more against the page it now is.
  if (!link.permits(*address) && !KestruneExternalLink::website.permits(*address)) return false;
  const QUrl url(QString::fromStdString(*address), QUrl::StrictMode);
  if (!url.isValid()) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace kestrune
