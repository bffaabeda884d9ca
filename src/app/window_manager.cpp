#include "app/window_manager.hpp"

#include "ui/base/screen_fit.hpp"

namespace kestrune {

WindowManager::WindowManager(QObject* parent) : QObject(parent) {}

WindowManager::~WindowManager() = default;

void WindowManager::registerFactory(const std::string& id, Factory factory) { factories_[id] = std::move(factory); }

void WindowManager::adopt(const std::string& id, QWidget* window) { windows_[id] = window; }

QWidget* WindowManager::window(const std::string& id) const {
  const auto found = windows_.find(id);
  return found == windows_.end() ? nullptr : found->second.data();
}

void WindowManager::front(QWidget* window) {
  if (window == nullptr) return;
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

QWidget* WindowManager::open(const std::string& id) {
  if (QWidget* existing = window(id); existing != nullptr) {
    front(existing);
    return existing;
  }
  const auto factory = factories_.find(id);
  if (factory == factories_.end() || !factory->second) return nullptr;
  QWidget* made = factory->second();
  if (made == nullptr) return nullptr;
  made->setAttribute(Qt::WA_DeleteOnClose);
  windows_[id] = made;
  made->adjustSize();
  // Centred on the main window's screen; a window taller or wider than that screen's area keeps
  // its title bar and leading edge on it, where the user can still move it.
  const QWidget* main = window(kRecoveryWorkflow);
  if (const QRect area = main != nullptr ? availableScreenArea(*main) : availableScreenArea(nullptr); !area.isEmpty()) {
    QRect frame = made->frameGeometry();
    frame.moveCenter(area.center());
    made->move(placedInside(frame, area).topLeft());
  }
  front(made);
  emit windowOpened(QString::fromStdString(id), made);
  return made;
}

}  // namespace kestrune
