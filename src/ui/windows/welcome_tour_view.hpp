#pragma once
// The first-run welcome tour: five pages on the safe way of working (protect the card, authorise
// and scan, review, recover elsewhere and resume, privacy and limits), one at a time, with Skip
// Tour (Escape), Back (Ctrl+Left) and Next / Get Started (Return). Finishing or skipping stores
// that the tour is complete and closes it; closing it any other way stores nothing. It is shown
// as a window-modal sheet over the main window and starts on the first page at every
// presentation.
//
// Object names, on which tests and automation rely: "welcome-tour.window" (the sheet),
// "welcome-tour.page.<1-5>" (the step card), "welcome-tour.progress", "welcome-tour.dots",
// "welcome-tour.skip", "welcome-tour.back", "welcome-tour.next" or "welcome-tour.finish".

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <QDialog>

#include "ui/kit/themed_label.hpp"

class QHBoxLayout;
class QVBoxLayout;

namespace kestrune {

class AppSettingsStore;
class AppearanceBridge;
class VeltraButton;

enum class KestruneWelcomeTourPage {
  protectSource,
  authorizeAndScan,
  reviewIntegrity,
  recoverAndResume,
  privacyHelpLimits
};

namespace WelcomeTour {

inline constexpr int kPageCount = 5;
inline constexpr std::array<KestruneWelcomeTourPage, kPageCount> kAllPages{
    KestruneWelcomeTourPage::protectSource, KestruneWelcomeTourPage::authorizeAndScan,
    KestruneWelcomeTourPage::reviewIntegrity, KestruneWelcomeTourPage::recoverAndResume,
    KestruneWelcomeTourPage::privacyHelpLimits};

// The page of a raw value 0…4; nothing for any other.
std::optional<KestruneWelcomeTourPage> page(int rawValue);
int rawValue(KestruneWelcomeTourPage page);
// The step symbol's system name.
std::string_view symbolName(KestruneWelcomeTourPage page);
// Looked up in the guide table each time they are read.
std::string title(KestruneWelcomeTourPage page);
std::array<std::string, 3> body(KestruneWelcomeTourPage page);
// "Step 3 of 5" and "Welcome Tour, step 3 of 5" for the 0-based index.
std::string progressText(int pageIndex);
std::string dotsAccessibleText(int pageIndex);
// Requested page indexes are held within 0…4.
int clampedIndex(int requested);

}  // namespace WelcomeTour

// A page's title: a heading to screen readers, which the tour points them at when its page is
// shown, without taking the keyboard from the buttons.
class WelcomeTourTitle : public ThemedLabel {
  Q_OBJECT

 public:
  WelcomeTourTitle(const QString& text, const QFont& font, QWidget* parent);

  bool hasAccessibilityFocus() const { return accessibilityFocus_; }
  // Marks the title as where assistive technologies stand and tells them to move there.
  void takeAccessibilityFocus();

 private:
  bool accessibilityFocus_ = false;
};

class WelcomeTourView : public QDialog {
  Q_OBJECT

 public:
  static constexpr QSize kStandardSize{620, 520};
  static constexpr QSize kAccessibilitySize{620, 700};

  // Both must outlive the view. The view styles its window and follows later changes of the mode.
  WelcomeTourView(AppearanceBridge& appearance, AppSettingsStore& settings, QWidget* parent = nullptr);
  ~WelcomeTourView() override;

  int pageIndex() const { return pageIndex_; }
  KestruneWelcomeTourPage page() const { return WelcomeTour::kAllPages[static_cast<std::size_t>(pageIndex_)]; }
  // Moves to a page, held within the five.
  void go(int requested);
  // Back (Ctrl+Left): one page back, nothing on the first.
  void goBack();
  // Stores completion, then closes the sheet (Skip Tour, Get Started).
  void complete();

  // The page whose title assistive technologies were last sent to; set a turn of the event loop
  // after the page is shown, so the new title exists when they arrive.
  std::optional<KestruneWelcomeTourPage> focusedPage() const { return focusedPage_; }

  // The larger sheet and step icon for accessibility text sizes.
  void setAccessibilityLayout(bool accessibility);
  bool accessibilityLayout() const { return accessibilityLayout_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build();
  void refresh();
  void moveAccessibilityFocus(KestruneWelcomeTourPage page);

  AppSettingsStore& settings_;
  int pageIndex_ = 0;
  bool accessibilityLayout_ = false;
  QVBoxLayout* cardHost_ = nullptr;
  QWidget* card_ = nullptr;
  WelcomeTourTitle* title_ = nullptr;
  std::optional<KestruneWelcomeTourPage> focusedPage_;
  QWidget* dots_ = nullptr;
  VeltraButton* skip_ = nullptr;
  VeltraButton* back_ = nullptr;
  VeltraButton* next_ = nullptr;
};

}  // namespace kestrune
