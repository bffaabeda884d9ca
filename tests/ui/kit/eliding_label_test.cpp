#include "ui/kit/eliding_label.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>

#include "kit_fixture.hpp"

namespace kestrune {
namespace {

using testing::Host;

class ElidingLabelTest : public testing::KitTest {};

// A screen reader meets the label as a text, not as an empty container, and hears all of it even
// where the width cuts what is drawn; it hears the new text after a change, and nothing inside.
TEST_F(ElidingLabelTest, ScreenReadersReadALabelWithItsWholeText) {
  Host host(ThemeMode::light, 0);
  const QString full = QStringLiteral("Recover deleted photos from memory cards");
  auto* line = host.add(new ElidingLabel(full, Theme::textSecondary, Theme::Typography::supporting()));
  auto* path = host.add(new ElidingLabel(QStringLiteral("/media/photographer/EOS_DIGITAL/DCIM/100CANON/IMG_0001.CR2"),
                                         Theme::textPrimary, Theme::Typography::body(), 2, Qt::ElideMiddle));
  host.resize(120, 80);
  host.show();
  QApplication::processEvents();
  ASSERT_TRUE(line->shownLines(line->width()).front().endsWith(QChar(0x2026)));

  for (ElidingLabel* label : {line, path}) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::StaticText);
    EXPECT_EQ(element->text(QAccessible::Name), label->text());
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_FALSE(element->state().focusable);
  }
  line->setText(QStringLiteral("Recovering 3 of 10 photos…"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name),
            QStringLiteral("Recovering 3 of 10 photos…"));
  // The host finds it among its children as a text.
  QAccessibleInterface* hostElement = QAccessible::queryAccessibleInterface(&host);
  ASSERT_NE(hostElement, nullptr);
  bool found = false;
  for (int at = 0; at < hostElement->childCount(); ++at) {
    QAccessibleInterface* child = hostElement->child(at);
    if (child != nullptr && child->object() == line) found = child->role() == QAccessible::StaticText;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestrune
