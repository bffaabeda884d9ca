#include "ui/kit/safe_display_text.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTextDocument>

namespace kestrune {
namespace {

// A name from a card that would render bold, hide an ampersand and read backwards.
const QString kHostileName = QStringLiteral("<b>x</b>&y") + QChar(0x202E) + QStringLiteral("gpj.exe");
const QString kShown = QStringLiteral("<b>x</b>&y") + QChar(0xFFFD) + QStringLiteral("gpj.exe");

TEST(SafeDisplayText, NeutralisesBidiAndControlCharacters) {
  EXPECT_EQ(safeDisplayText(kHostileName), kShown);
  for (const char32_t c : {0x00u, 0x07u, 0x0Au, 0x1Bu, 0x7Fu, 0x85u, 0x9Fu, 0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Eu,
                           0x2066u, 0x2069u, 0x2028u, 0x2029u}) {
    const QString text = QStringLiteral("a") + QString::fromUcs4(&c, 1) + QStringLiteral("b");
    EXPECT_EQ(safeDisplayText(text), QStringLiteral("a\uFFFDb")) << static_cast<unsigned>(c);
  }
  // Ordinary text, accents, other scripts and emoji pass unchanged.
  const QString ordinary = QStringLiteral("IMG_0001 Été 写真 📷.JPG");
  EXPECT_EQ(safeDisplayText(ordinary), ordinary);
}

TEST(SafeDisplayText, LabelToolTipAndMenuShowTheLiteralText) {
  QLabel label;
  label.setTextFormat(Qt::RichText);
  setSafeLabelText(label, kHostileName);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), kShown);

  // Qt renders a tool tip as rich text; what the reader sees is the literal name.
  const QString tip = safeToolTipText(kHostileName);
  ASSERT_TRUE(Qt::mightBeRichText(tip));
  QTextDocument document;
  document.setHtml(tip);
  EXPECT_EQ(document.toPlainText(), kShown);

  QMenu menu;
  QAction* action = menu.addAction(safeMenuText(kHostileName));
  EXPECT_EQ(action->text(), QStringLiteral("<b>x</b>&&y\uFFFDgpj.exe"));
  // The doubled ampersand gives the item no mnemonic.
  EXPECT_EQ(action->iconText(), QStringLiteral("<b>x</b>&y\uFFFDgpj.exe"));
}

}  // namespace
}  // namespace kestrune
