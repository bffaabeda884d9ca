#pragma once
// How the controls of the design system describe themselves to screen readers. A control that
// the toolkit's own descriptions do not fit gets an interface of its own through a factory,
// registered once per control class; the factories match the exact class name, so a subclass
// with needs of its own registers its own.

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <QWidget>

#include <functional>
#include <mutex>

namespace kestrune::KitAccessibility {

// Registers `Interface` (constructed from a `Widget*`) for `Widget` the first time it is called.
template <class Widget, class Interface>
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    QAccessible::installFactory([](const QString& key, QObject* object) -> QAccessibleInterface* {
      if (key != QLatin1String(Widget::staticMetaObject.className())) return nullptr;
      auto* widget = qobject_cast<Widget*>(object);
      return widget != nullptr ? new Interface(widget) : nullptr;
    });
  });
}

// A widget that is decoration only (a rule, a badge): present in the tree of widgets but
// invisible to assistive technologies.
class DecorationInterface : public QAccessibleWidget {
 public:
  explicit DecorationInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
  QAccessible::State state() const override;
  QString text(QAccessible::Text) const override { return {}; }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

// A control that reads as one element of `role`, named by its accessible name, with a value
// text and selection given by functions of the widget, and an optional press action.
class ElementInterface : public QAccessibleWidget {
 public:
  struct Description {
    QAccessible::Role role = QAccessible::StaticText;
    std::function<QString()> value;
    std::function<bool()> selected;
    std::function<void()> press;
  };
  ElementInterface(QWidget* widget, Description description);

  QAccessible::Role role() const override { return description_.role; }
  QString text(QAccessible::Text t) const override;
  QAccessible::State state() const override;
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QStringList actionNames() const override;
  void doAction(const QString& actionName) override;

 private:
  Description description_;
};

// A scrolling region that is a keyboard stop of its own, so that the keys scroll what it holds,
// reads as a pane named by its accessible name, with what it holds as its children. The toolkit
// describes a scroll area as a filler, which readers pass over as an empty container.
void exposeAsPane(QAbstractScrollArea* area);

// Asks assistive technologies to speak `text` now, on behalf of `source`. The default sends an
// alert event for `source` (whose accessible name is the text): the nearest Linux has to an
// announcement request. Tests put a recorder in its place; `setAnnouncer` returns the one it
// replaced.
using Announcer = std::function<void(QWidget* source, const QString& text)>;
Announcer setAnnouncer(Announcer announcer);
void announce(QWidget* source, const QString& text);

// Tells assistive technologies to move to `target` (a heading, say) without moving keyboard
// focus. The default sends a focus event for `target`, which the desktop's bridge passes on only
// while a reader listens; tests put a recorder in its place. `setFocusMover` returns the one it
// replaced.
using FocusMover = std::function<void(QWidget* target)>;
FocusMover setFocusMover(FocusMover mover);
void moveFocus(QWidget* target);

}  // namespace kestrune::KitAccessibility
