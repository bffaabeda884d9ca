#pragma once
// A window that shows every control of the design kit at once, in the states a user meets them
// (at rest, under the pointer, pressed, disabled, focused, on and off), so a picture of it in
// each mode shows how the kit looks.

#include <QWidget>

#include <optional>

#include "platform/main_executor.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/kit/toast.hpp"

namespace kestrune::testing {

class KitGallery : public QWidget {
 public:
  KitGallery(ThemeMode mode, AppearanceController& appearance, QWidget* parent = nullptr);

  // Puts the controls into the states the picture shows; call once the window is shown.
  void stage();

 private:
  QWidget* buttons();
  QWidget* pickers();
  QWidget* toggles();
  QWidget* rows();
  QWidget* surfaces();
  QWidget* progress();
  QWidget* toasts();
  QWidget* layouts();

  AppearanceController& appearance_;
  ManualMainExecutor executor_;
  QVariant thumbnailSize_ = QStringLiteral("medium");
  QVariant page_ = QStringLiteral("general");
  std::optional<ToastMessage> toast_;
  std::optional<ToastMessage> longToast_;
  std::vector<QWidget*> hovered_;
  std::vector<QWidget*> pressed_;
  QWidget* focused_ = nullptr;
};

}  // namespace kestrune::testing
