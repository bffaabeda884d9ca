/*
 * Grabs a widget's picture and saves it as a PNG in the artefact folder fixed at build time. When
 * the folder or file cannot be made, it records a non-fatal test failure and returns an empty
 * path.
 */
#include "screenshots.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>

namespace kestrune::testing {

QString saveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = QStringLiteral(KESTRUNE_UI_ARTEFACTS_DIR);
  if (!QDir().mkpath(folder)) {
    ADD_FAILURE() << "cannot make the artefact folder";
    return {};
  }
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  const QPixmap picture = widget.grab();
  if (picture.isNull() || !picture.save(path, "PNG")) {
    ADD_FAILURE() << "cannot save " << name.toStdString();
    return {};
  }
  return path;
}

}  // namespace kestrune::testing
