#include "ui/base/external_link_opener.hpp"

#include <QUrl>

namespace kestrune {

void openExternalLink(const KestruneExternalLink& link, const AppMetadata& metadata, DesktopOpenAnswer answered) {
  const auto address = link.url(metadata);
  // The support page may have given way to the website; either way the address handed to the
  // desktop is checked once more against the page it now is.
  if (!address || (!link.permits(*address) && !KestruneExternalLink::website.permits(*address))) {
    answered(false);
    return;
  }
  openWithDesktop(QUrl(QString::fromStdString(*address), QUrl::StrictMode), std::move(answered));
}

}  // namespace kestrune
