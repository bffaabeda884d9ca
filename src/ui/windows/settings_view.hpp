#pragma once
// The Settings window: the results and recovery defaults, the storage of saved scans and of the
// thumbnail cache with their clear actions, the appearance, and the way to the update settings,
// the welcome tour and the guide; a footer with a status line and Reset Defaults. Every control
// writes at once. At ordinary text sizes every group shows in two columns; at the accessibility
// text size one page at a time, chosen with a segmented picker, in a taller window. The whole
// window is disabled while an update installation holds the application.
//
// Object names: "settings.window", "settings.page-picker", "settings.group.<results|recovery|
// storage|appearance|help>", "settings.sort", "settings.show-only-intact", "settings.organize",
// "settings.use-original-names", "settings.reveal-destination", "settings.skip-duplicates",
// "settings.sessions-detail", "settings.cache-detail", "settings.clear-sessions",
// "settings.clear-cache", "settings.storage-progress", "settings.storage-guidance",
// "settings.appearance", "settings.account-updates", "settings.welcome-tour", "settings.get-help",
// "settings.footer-message", "settings.reset-defaults".

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "model/change_hub.hpp"
#include "shell/shell_changes.hpp"

class QComboBox;
class QVBoxLayout;

namespace kestrune {

class AppModel;
class AppSettingsStore;
class AppearanceBridge;
class ModelBridge;
class SegmentedPicker;
class ThemedCheckbox;
class ThemedLabel;
class VeltraButton;

// Why the storage buttons cannot be used now, as the guidance line says it.
enum class SettingsStorageGuidance { chooseAnotherCard, finishMediaWork, noSavedSession };
std::string message(SettingsStorageGuidance guidance);

// The guidance line while no storage maintenance runs: away from the card picker, then while
// media work runs, then the model's own outcome text, then when there is no saved session;
// nothing when clearing is possible and the model has nothing to say.
std::optional<std::string> storageGuidanceMessage(bool atPicker, bool maintenanceAvailable,
                                                  const std::optional<std::string>& maintenanceMessage,
                                                  bool hasStoredSessions);

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kStandardSize{760, 560};
  static constexpr QSize kAccessibilitySize{760, 700};

  enum class SettingsPage { results, recovery, storage, more };
  // "Results", "Recovery", "Storage", "More"; exact, case-sensitive matches only.
  static std::string_view rawValue(SettingsPage page);
  static std::optional<SettingsPage> pageFromRawValue(std::string_view raw);

  struct Actions {
    std::function<void()> openUpdateSettings = {};
    // Fronts the main window and presents the welcome tour over it.
    std::function<void()> showWelcomeTour = {};
    std::function<void()> openHelp = {};
  };

  // The model's storage maintenance as this window drives it. A call that is empty leaves its
  // button disabled.
  struct StorageCalls {
    std::function<void()> refreshStorageStatus = {};
    std::function<void()> clearPreviousSessions = {};
    std::function<void()> clearPreviewCaches = {};
  };

  // Everything given must outlive the view.
  SettingsView(AppModel& model, ModelBridge& modelBridge, AppearanceBridge& appearance, AppSettingsStore& settings,
               Actions actions, StorageCalls storage, QWidget* parent = nullptr);
  ~SettingsView() override;

  // The paged layout for the accessibility text size; two columns otherwise.
  void setAccessibilityLayout(bool accessibility);
  bool accessibilityLayout() const { return accessibilityLayout_; }
  SettingsPage accessibilityPage() const { return accessibilityPage_; }
  void setAccessibilityPage(SettingsPage page);

  // Reset Defaults: the shipped defaults and the light appearance, with the footer message.
  void resetDefaults();
  // "Clear Previous Sessions?" and, when confirmed, the clear.
  void requestClearSessions();
  void clearCache();

  const std::optional<std::string>& localMessage() const { return localMessage_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildContent();
  QWidget* group(const char* id, const char* title, QWidget* content);
  QWidget* resultsControls();
  QWidget* recoveryControls();
  QWidget* storageControls();
  QWidget* appearanceControls();
  QWidget* helpControls();
  QWidget* storageRow(const char* title, ThemedLabel*& detail, const char* button, const char* symbol,
                      const char* identifier, VeltraButton*& buttonOut, std::function<void()> action);
  ThemedCheckbox* preferenceCheckbox(const char* title, const char* identifier, QWidget* parent,
                                     void (AppSettingsStore::*setter)(bool));
  void refresh();
  void refreshStorage();
  void refreshFooter();

  AppModel& model_;
  AppSettingsStore& settings_;
  AppearanceBridge& appearance_;
  Actions actions_;
  StorageCalls storage_;
  bool accessibilityLayout_ = false;
  SettingsPage accessibilityPage_ = SettingsPage::results;
  std::optional<std::string> localMessage_;

  QWidget* body_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* all_ = nullptr;
  SegmentedPicker* pagePicker_ = nullptr;
  QComboBox* sort_ = nullptr;
  QComboBox* organize_ = nullptr;
  ThemedCheckbox* showOnlyIntact_ = nullptr;
  ThemedCheckbox* useOriginalNames_ = nullptr;
  ThemedCheckbox* revealDestination_ = nullptr;
  ThemedCheckbox* skipDuplicates_ = nullptr;
  ThemedLabel* sessionsDetail_ = nullptr;
  ThemedLabel* cacheDetail_ = nullptr;
  VeltraButton* clearSessions_ = nullptr;
  VeltraButton* clearCache_ = nullptr;
  QWidget* storageProgress_ = nullptr;
  ThemedLabel* storageGuidance_ = nullptr;
  ThemedLabel* footerMessage_ = nullptr;
  std::unique_ptr<ShellChangeHub::Subscription> settingsSubscription_;
};

}  // namespace kestrune
