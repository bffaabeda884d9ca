/*
 * Implements the kit's accessibility interfaces and two replaceable hooks. `ElementInterface`
 * answers value, selection and press from the functions in its `Description`, calling them at each
 * query so its answers follow the widget; its other texts come from the widget. Announcing and
 * moving the reader's focus go through function-local defaults that send toolkit events;
 * `setAnnouncer` and `setFocusMover` can swap them and hand back the previous ones.
 */
#include "ui/kit/kit_accessibility.hpp"

namespace kestrune::KitAccessibility {

QAccessible::State DecorationInterface::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  state.invisible = true;
  state.focusable = false;
  return state;
}

ElementInterface::ElementInterface(QWidget* widget, Description description)
    : QAccessibleWidget(widget, description.role), description_(std::move(description)) {}

QString ElementInterface::text(QAccessible::Text t) const {
  // Without a value function, the value is empty.
  if (t == QAccessible::Value) return description_.value ? description_.value() : QString();
  return QAccessibleWidget::text(t);
}

QAccessible::State ElementInterface::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  if (description_.selected) state.selected = description_.selected();
  return state;
}

QStringList ElementInterface::actionNames() const {
  QStringList names = QAccessibleWidget::actionNames();
  // Press is listed first, and only while the widget is enabled.
  if (description_.press && widget()->isEnabled()) names.prepend(pressAction());
  return names;
}

void ElementInterface::doAction(const QString& actionName) {
  if (actionName == pressAction() && description_.press) {
    // A press on a disabled widget is swallowed rather than passed to the base action.
    if (widget()->isEnabled()) description_.press();
    return;
  }
  QAccessibleWidget::doAction(actionName);
}

namespace {

constexpr const char* kPaneProperty = "kestrune.accessiblePane";

class PaneInterface : public QAccessibleWidget {
 public:
  explicit PaneInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Pane) {}
};

}  // namespace

void exposeAsPane(QAbstractScrollArea* area) {
  static std::once_flag once;
  // The factory is installed once for all scroll areas; setting the mark on an area is what makes
  // it a pane.
  std::call_once(once, [] {
    // Keyed on a mark rather than a class name: a scroll area is a pane only where it is a stop.
    QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
      auto* marked = qobject_cast<QAbstractScrollArea*>(object);
      // Unmarked objects get null, so other factories and the toolkit's default describe them.
      if (marked == nullptr || !marked->property(kPaneProperty).toBool()) return nullptr;
      return new PaneInterface(marked);
    });
  });
  area->setProperty(kPaneProperty, true);
}

namespace {

// The text goes unused here: the event carries only the source, whose accessible name readers
// speak.
void sendAlert(QWidget* source, const QString&) {
  QAccessibleEvent event(source, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

Announcer& currentAnnouncer() {
  static Announcer announcer = &sendAlert;
  return announcer;
}

}  // namespace

Announcer setAnnouncer(Announcer announcer) {
  Announcer previous = std::move(currentAnnouncer());
  // An empty function restores the default, so passing back what was returned always leaves a
  // working announcer.
  currentAnnouncer() = announcer ? std::move(announcer) : Announcer(&sendAlert);
  return previous;
}

void announce(QWidget* source, const QString& text) {
  if (source == nullptr) return;
  currentAnnouncer()(source, text);
}

namespace {

void sendFocus(QWidget* target) {
  QAccessibleEvent event(target, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

FocusMover& currentFocusMover() {
  static FocusMover mover = &sendFocus;
  return mover;
}

}  // namespace

FocusMover setFocusMover(FocusMover mover) {
  FocusMover previous = std::move(currentFocusMover());
  currentFocusMover() = mover ? std::move(mover) : FocusMover(&sendFocus);
  return previous;
}

void moveFocus(QWidget* target) {
  // A null target is ignored, as a null source is in `announce`.
  if (target == nullptr) return;
  currentFocusMover()(target);
}

}  // namespace kestrune::KitAccessibility
