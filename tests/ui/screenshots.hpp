#pragma once
// Pictures of windows as the tests drew them, kept as test artefacts in the build folder so that
// a person can look at what the user would see.

#include <QString>
#include <QWidget>

namespace kestrune::testing {

// Grabs the widget and saves it as NAME.png in the window tests' artefact folder; returns the
// file's path, or an empty text (and fails the test) when it could not be saved.
QString saveScreenshot(QWidget& widget, const QString& name);

}  // namespace kestrune::testing
