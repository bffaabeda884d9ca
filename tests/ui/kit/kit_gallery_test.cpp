/*
 * Renders the kit gallery once in light mode and once in dark mode and saves a picture of each.
 * The required order is: show, make active, stage the states, wait for the toasts, then save.
 */
#include "kit_gallery.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

class KitGalleryTest : public testing::KitTest {};

TEST_F(KitGalleryTest, EveryControlInBothModesIsSavedAsAPicture) {
  testing::TempDir dir;
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    // A fresh controller for each mode, both opening the same store file in the temporary
    // directory.
    AppearanceController appearance(KeyValueStore::open(dir / "defaults.json"));
    appearance.setMode(mode);
    testing::KitGallery gallery(mode, appearance);
    gallery.show();
    gallery.activateWindow();
    QApplication::setActiveWindow(&gallery);
    // The window must be active before stage() moves keyboard focus, so the test stops here if it
    // never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&gallery));
    gallery.stage();
    // The toasts fade in over 0.12 seconds even with reduced motion.
    QTest::qWait(250);
    // An empty return from saveScreenshot counts as failure.
    EXPECT_FALSE(
        testing::saveScreenshot(gallery, QStringLiteral("kit-gallery-%1").arg(testing::modeName(mode))).isEmpty());
  }
}

}  // namespace
}  // namespace kestrune
