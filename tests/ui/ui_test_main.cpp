// The one application object of the window tests; every test of this binary runs inside it.

#include <gtest/gtest.h>

#include <QApplication>

#include "ui/kit/application_theme.hpp"

namespace {

// The offscreen platform says so each time a window's size limits change; it means nothing here.
QtMessageHandler defaultHandler = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  defaultHandler = qInstallMessageHandler(quietHandler);
  // CMake sets the offscreen platform on every test; listing the tests at build time runs this
  // binary without it.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // As the application does at start, so that windows look the same on every machine.
  kestrune::installApplicationTheme(kestrune::ThemeMode::light);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
