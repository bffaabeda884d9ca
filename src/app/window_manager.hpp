#pragma once
// Keeps at most one window per id: the main workflow window, About, the guide, the update
// settings and Settings. Opening a window that is open shows it (also out of the minimised
// state), raises it and activates it; one that is not open is made by its factory, centred on
// the main window's screen the first time (its top-left corner kept on that screen), and
// forgotten when it is closed, so that the next opening builds it anew with fresh content.

#include <functional>
#include <map>
#include <string>

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kestrune {

class WindowManager : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kRecoveryWorkflow = "recovery-workflow";
  static constexpr const char* kAbout = "about";
  static constexpr const char* kHelp = "help";
  static constexpr const char* kAccountUpdates = "account-updates";
  static constexpr const char* kSettings = "settings";

  // Makes the window of an id; the manager shows it. The window is deleted when it closes.
  using Factory = std::function<QWidget*()>;

  explicit WindowManager(QObject* parent = nullptr);
  ~WindowManager() override;

  // How a window that is not open is made.
  void registerFactory(const std::string& id, Factory factory);
  // A window that exists for the whole run (the main window); opening its id fronts it.
  void adopt(const std::string& id, QWidget* window);

  // Shows, raises and activates the window of `id`, making it first when it is not open.
  // Nothing for an id with neither a factory nor an adopted window.
  QWidget* open(const std::string& id);
  // The open window of `id`, or null.
  QWidget* window(const std::string& id) const;

  // Brings a window to the front and gives it the keyboard.
  static void front(QWidget* window);

 signals:
  void windowOpened(const QString& id, QWidget* window);

 private:
  std::map<std::string, Factory, std::less<>> factories_;
  std::map<std::string, QPointer<QWidget>, std::less<>> windows_;
};

}  // namespace kestrune
