// The one application object of the application's tests. Every XDG folder points into a
// temporary folder of its own, so that the real object graph never reads or writes the user's.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_dir.hpp"
#include "ui/kit/application_theme.hpp"
#include "test_home.hpp"

namespace {

QtMessageHandler defaultHandler = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  defaultHandler = qInstallMessageHandler(quietHandler);
  // The screen CTest gives the tests: an ordinary desktop's.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen:configfile=") + KESTRUNE_APP_TEST_SCREEN);
  }
  kestrune::testing::TempDir home;
  kestrune::testing::pointXdgFoldersInto(home.path());
  QApplication application(argc, argv);
  kestrune::installApplicationTheme(kestrune::ThemeMode::light);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
