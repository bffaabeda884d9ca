#pragma once
// The left column of the results screen: what is being looked at (the Source card), how far the
// scan got (the Scan card, with Pause or Continue Scan), the filters by type, camera and listing
// with the intact-only switch, and the saved-scan status with "Choose Another Card", which stays
// in view below the scrolling part. Everything shown is recomputed from the model whenever it
// publishes; every control is one model call.

#include <QDate>
#include <QLocale>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "ui/base/next_turn_call.hpp"

class QLocale;
class QScrollArea;
class QVBoxLayout;

namespace kestrune {

class CheckRow;
class ElidingLabel;
class ModelBridge;
class ResultsProgressBar;
class ThemedSwitch;
class VeltraButton;

class ResultsRail : public QWidget {
  Q_OBJECT
 public:
  // Main thread. The bridge (and its model) must outlive the rail.
  explicit ResultsRail(ModelBridge& bridge, QWidget* parent = nullptr);
  ~ResultsRail() override;

  // ---- What the rail says, as pure functions ----

  static std::string sourceSymbol(const std::optional<RemovableDisk>& disk);
  static std::string sourceName(const std::optional<RemovableDisk>& disk);
  // Identity and size; empty without a source.
  static std::string sourceDetail(const std::optional<RemovableDisk>& disk);
  static std::string readOnlyNotice(const std::optional<RemovableDisk>& disk);

  struct ScanFacts {
    bool isScanning = false;
    bool canResumeScan = false;
    bool canVerify = false;
    AppModel::IntegritySummary integrity;
    std::uint64_t bytesScanned = 0;
    std::uint64_t totalBytes = 0;
    std::int64_t fileCount = 0;
    double fraction = 0;
  };
  static ScanFacts scanFacts(const AppModel& model);
  // The fraction as a whole percent, truncated: 0.999 is 99.
  static std::int64_t percent(double fraction);
  static bool isChecking(const ScanFacts& facts);
  static bool scanIsComplete(const ScanFacts& facts);
  static std::string scanStatus(const ScanFacts& facts);
  static std::string foundAndReadText(const ScanFacts& facts);
  // Nothing when no verification line is shown.
  static std::optional<std::string> verificationLine(const ScanFacts& facts);
  // The save time as a medium date and short time, the day next to `today` on either side and
  // today itself named by their words ("Yesterday, 9:41 AM"), then whether the scan is complete.
  static std::string savedScanText(const AppModel::SavedScanStatus& status, const QLocale& locale,
                                   QDate today = QDate::currentDate());

  // A filter group's set after its row for `value` is set to `on`, given the set now (`current`,
  // empty meaning every value) and every value the group offers (`all`). The last checked row
  // cannot be unchecked (the set stays as it is); checking every value clears the set.
  template <class T>
  static std::set<T> filterAfterToggle(const std::set<T>& current, const std::set<T>& all, const T& value, bool on) {
    std::set<T> working = current.empty() ? all : current;
    if (on) {
      working.insert(value);
    } else {
      working.erase(value);
    }
    if (working.empty()) return current;
    if (std::includes(working.begin(), working.end(), all.begin(), all.end())) return {};
    return working;
  }

  // ---- Parts, for the screen and for tests ----
  // The row of a value: a type key, a camera key ("" for no camera info) or an origin title.
  CheckRow* filterRow(const QString& groupIdentifier, const QString& key) const;
  ThemedSwitch* intactSwitch() const { return intactSwitch_; }
  VeltraButton* scanButton() const { return scanButton_; }
  // The scrolling part: the cards and the filters.
  QScrollArea* scrollArea() const { return scroll_; }

 private:
  void scheduleRefresh();
  void refresh();
  void refreshSource();
  void refreshScan();
  void refreshFilters();
  void refreshSavedScan();
  void rebuildFilterGroups();
  QWidget* makeSection(const QString& title, QWidget* content);
  QWidget* makeSourceCard();
  QWidget* makeScanCard();
  QWidget* makeFilters();
  QWidget* makeSavedScan();

  ModelBridge& bridge_;
  AppModel& model_;
  NextTurnCall refreshCall_{this, [this] { refresh(); }};
  QScrollArea* scroll_ = nullptr;

  // Source card.
  QWidget* sourceCard_ = nullptr;
  class SymbolTile* sourceTile_ = nullptr;
  ElidingLabel* sourceName_ = nullptr;
  ElidingLabel* sourceDetail_ = nullptr;
  ElidingLabel* readOnly_ = nullptr;
  ElidingLabel* condition_ = nullptr;
  ElidingLabel* listingSummary_ = nullptr;
  // Scan card.
  class RailSpinner* spinner_ = nullptr;
  ElidingLabel* scanStatus_ = nullptr;
  ResultsProgressBar* scanBar_ = nullptr;
  ElidingLabel* found_ = nullptr;
  ElidingLabel* verification_ = nullptr;
  VeltraButton* scanButton_ = nullptr;
  ElidingLabel* previewStatus_ = nullptr;
  // Filters.
  QWidget* clearFilters_ = nullptr;
  ThemedSwitch* intactSwitch_ = nullptr;
  QWidget* intactRow_ = nullptr;
  QWidget* groups_ = nullptr;
  QVBoxLayout* groupsLayout_ = nullptr;
  std::string groupsSignature_;
  // Saved scan, below the scrolling part.
  QWidget* footer_ = nullptr;
  QWidget* savedRow_ = nullptr;
  ElidingLabel* savedDetail_ = nullptr;
};

}  // namespace kestrune
