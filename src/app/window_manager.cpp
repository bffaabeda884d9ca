#include "app/window_manager.hpp"

#include <QGuiApplication>
#include <QScreen>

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
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
    QRect frame = made->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    made->move(frame.topLeft());
  }
  front(made);
  emit windowOpened(QString::fromStdString(id), made);
  return made;
}

}  // namespace kestrune
