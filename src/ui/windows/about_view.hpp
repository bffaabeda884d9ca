#pragma once
// The About window: the application's icon, name, version and build, the maker, links to the
// maker's product and support pages and to the offline guide, a button that asks for an update
// check, and the copyright line. It records nothing and starts nothing when shown; whether a
// check really starts is the update coordinator's decision. A web link is shown only when its
// address passed the page's exact check; one that fails is left out, never shown disabled. A
// link the desktop could not open (no browser set) says so in an alert beside the window.
//
// Object names: "about.window", "about.icon", "about.name", "about.version", "about.maker",
// "about.links", "about.website", "about.support", "about.help", "about.check-for-updates",
// "about.copyright".

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "shell/app_metadata.hpp"
#include "shell/kestrune_external_link.hpp"
#include "ui/base/desktop_opener.hpp"
#include "ui/base/next_turn_call.hpp"

class QVBoxLayout;

namespace kestrune {

class AppearanceBridge;
class AdaptiveRow;
class ThemedLabel;

class AboutView : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kStandardSize{360, 432};
  static constexpr QSize kAccessibilitySize{480, 600};

  struct Actions {
    // Opens the guide window and brings it to the front.
    std::function<void()> openHelp = {};
    // The user's update check.
    std::function<void()> checkForUpdates = {};
    // The address a page's link leads to, or none; empty: the page's own checked address.
    std::function<std::optional<std::string>(const KestruneExternalLink&, const AppMetadata&)> linkAddress = {};
    // Opens an address that passed its check and answers, once and on any thread, whether
    // anything could open it. Empty: the desktop's default handler (openWithDesktop).
    std::function<void(const std::string& address, DesktopOpenAnswer answered)> openAddress = {};
  };

  AboutView(AppearanceBridge& appearance, AppMetadata metadata, Actions actions, QWidget* parent = nullptr);
  ~AboutView() override;

  const AppMetadata& metadata() const { return metadata_; }

  // The larger window and smaller icon for accessibility text sizes.
  void setAccessibilityLayout(bool accessibility);
  bool accessibilityLayout() const { return accessibilityLayout_; }

  // The checked address of a page as the view shows it, or none when the link is left out.
  std::optional<std::string> checkedAddress(const KestruneExternalLink& link) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void fitName();
  void measureCopyright();
  void showLinkFailure(const std::string& address);

  AppMetadata metadata_;
  Actions actions_;
  bool accessibilityLayout_ = false;
  QWidget* icon_ = nullptr;
  ThemedLabel* name_ = nullptr;
  ThemedLabel* copyright_ = nullptr;
  NextTurnCall remeasureCall_{this, [this] {
                                fitName();
                                measureCopyright();
                              }};
  AdaptiveRow* links_ = nullptr;
};

}  // namespace kestrune
