/*
 * Tests SymbolIcons, which maps symbol names to SVG files under ":/icons" and renders them as
 * tinted pixmaps. inkOf counts the drawn pixels in a pixmap and the sum of their alphas, and
 * checks that the mostly opaque ones match the tint. The tests use it to show that every table
 * entry draws, that heavier weights cover more pixels, and that unknown names or unusable sizes
 * give a null pixmap.
 */
#include "ui/kit/symbol_icons.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>

#include <limits>
#include <string>

namespace kestrune {
namespace {

// Pixels that something was drawn on, and whether all of them carry the tint's colour.
struct Ink {
  int pixels = 0;
  int coverage = 0;  // the sum of the alphas
  // Starts true and is cleared by any pixel above half opacity whose channel differs from the tint
  // by more than 2.
  bool allTinted = true;
};

Ink inkOf(const QPixmap& pixmap, const QColor& tint) {
  Ink ink;
  // Format_ARGB32 is not premultiplied, so the colour channels compare directly with the tint's.
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Fully transparent pixels were never drawn on and are ignored.
      if (c.alpha() == 0) continue;
      ++ink.pixels;
      ink.coverage += c.alpha();
      // Antialiased edges are partly transparent but keep the colour.
      if (c.alpha() > 128 && (std::abs(c.red() - tint.red()) > 2 || std::abs(c.green() - tint.green()) > 2 ||
                              std::abs(c.blue() - tint.blue()) > 2)) {
        ink.allTinted = false;
      }
    }
  }
  return ink;
}

TEST(SymbolIcons, EverySymbolOfTheTableDrawsTintedAtItsSize) {
  const QColor tint = Theme::accent.resolved(ThemeMode::light);
  QSet<QString> seen;
  for (const auto& mapping : SymbolIcons::table()) {
    const std::string name(mapping.symbolName);
    SCOPED_TRACE(name);
    // Each symbol name may appear only once in the table.
    EXPECT_FALSE(seen.contains(QString::fromStdString(name))) << "listed twice";
    seen.insert(QString::fromStdString(name));
    const auto path = SymbolIcons::resourcePath(mapping.symbolName);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(QFile::exists(*path)) << path->toStdString();

    const QPixmap small = SymbolIcons::pixmap(mapping.symbolName, 14, tint);
    ASSERT_FALSE(small.isNull());
    EXPECT_EQ(small.size(), QSize(14, 14));
    const Ink ink = inkOf(small, tint);
    // More than 10 drawn pixels at 14 points shows that the symbol actually rendered.
    EXPECT_GT(ink.pixels, 10);
    EXPECT_TRUE(ink.allTinted);

    // A device pixel ratio of 2 doubles the pixel size to 28 by 28 and records the ratio on the
    // pixmap.
    const QPixmap sharp = SymbolIcons::pixmap(mapping.symbolName, 14, tint, FontWeight::regular, 2.0);
    EXPECT_EQ(sharp.size(), QSize(28, 28));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
  }
}

TEST(SymbolIcons, EveryVendoredIconIsUsedByTheTable) {
  QSet<QString> used;
  // Collects the resource path of every table entry.
  for (const auto& mapping : SymbolIcons::table()) used.insert(*SymbolIcons::resourcePath(mapping.symbolName));
  const QDir icons(QStringLiteral(":/icons"));
  // Every SVG file under ":/icons" must belong to some table entry.
  for (const QString& file : icons.entryList({QStringLiteral("*.svg")}, QDir::Files)) {
    EXPECT_TRUE(used.contains(QStringLiteral(":/icons/") + file)) << file.toStdString();
  }
  // The licence files must be bundled next to the icons and the fonts.
  EXPECT_TRUE(QFile::exists(QStringLiteral(":/icons/LICENSE")));
  EXPECT_TRUE(QFile::exists(QStringLiteral(":/fonts/LICENSE.txt")));
}

TEST(SymbolIcons, HeavierWeightsDrawMoreInk) {
  const QColor tint(Qt::black);
  // Compares the total alpha coverage of the same symbol at three weights.
  const int light = inkOf(SymbolIcons::pixmap("xmark", 24, tint, FontWeight::light), tint).coverage;
  const int regular = inkOf(SymbolIcons::pixmap("xmark", 24, tint, FontWeight::regular), tint).coverage;
  const int heavy = inkOf(SymbolIcons::pixmap("xmark", 24, tint, FontWeight::heavy), tint).coverage;
  EXPECT_LT(light, regular);
  EXPECT_LT(regular, heavy);
}

TEST(SymbolIcons, UnknownNamesAndUnusableSizesDrawNothing) {
  const QColor tint(Qt::black);
  EXPECT_FALSE(SymbolIcons::resourcePath("not.a.symbol").has_value());
  EXPECT_FALSE(SymbolIcons::resourcePath("").has_value());
  EXPECT_TRUE(SymbolIcons::pixmap("not.a.symbol", 14, tint).isNull());
  // A size of zero, a negative size, NaN, infinity, 1e9 and a scale of 0 all give a null pixmap.
  EXPECT_TRUE(SymbolIcons::pixmap("photo", 0, tint).isNull());
  EXPECT_TRUE(SymbolIcons::pixmap("photo", -3, tint).isNull());
  EXPECT_TRUE(SymbolIcons::pixmap("photo", 14, tint, FontWeight::regular, 0).isNull());
  EXPECT_TRUE(SymbolIcons::pixmap("photo", std::numeric_limits<qreal>::quiet_NaN(), tint).isNull());
  EXPECT_TRUE(SymbolIcons::pixmap("photo", std::numeric_limits<qreal>::infinity(), tint).isNull());
  EXPECT_TRUE(SymbolIcons::pixmap("photo", 1e9, tint).isNull());
  // "Photo" finds nothing, while "photo" is used as a valid name above.
  EXPECT_TRUE(SymbolIcons::tintedSvg("Photo", tint).isEmpty()) << "names are case-sensitive";
}

}  // namespace
}  // namespace kestrune
