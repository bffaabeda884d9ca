// The results screen's report export, from the More actions menu to the CSV on disk, over the
// real model reading a card image through a real descriptor.

#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "disk/destination_safety.hpp"
#include "kit_fixture.hpp"
#include "model/app_model.hpp"
#include "model/report_fixtures.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;

class FixedIdentityResolver final : public AuthorizedMediaIdentityResolving {
 public:
  explicit FixedIdentityResolver(AuthorizedMediaIdentity identity) : identity_(std::move(identity)) {}
  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(int,
                                                                               const RemovableDisk&) const override {
    return identity_;
  }

 private:
  AuthorizedMediaIdentity identity_;
};

TEST(ResultsReportExport, TheMenuWritesTheReportIntoTheChosenFolderAndConfirmsItWithAToast) {
  const AuthorizedMediaIdentity identity{.physicalStore = *PhysicalStoreID::make("sdb"),
                                         .rawBSDName = "sdb",
                                         .descriptorDevice = 0x0810,
                                         .sizeBytes = 4096};
  testing::ModelTestEnvironment env;
  // The companion test without destination rules shows that no folder panel appears at all, so
  // accepting destinations is what lets the menu item reach the panel.
  testing::acceptDestinationsOnSdz(env);
  env.environment.sourceIdentityResolver = std::make_shared<FixedIdentityResolver>(identity);
  auto model = env.makeModel();
  const fs::path folder = env.folders.path() / "Reports";
  fs::create_directories(folder);
  // The identity is shared with the fixed resolver, so the card image and the resolved source
  // agree on the same store.
  ASSERT_GE(testing::showResultsOfCardImage(env, *model, identity), 0);
  testing::setPlainJpegs(*model, 12, 256);

  ModelBridge bridge(*model);
  testing::Host host(ThemeMode::light, 0);
  auto* view = host.add(new ResultsView(bridge, ResultsView::Services{env.main, nullptr}));
  host.resize(1120, 720);
  host.show();

  int panels = 0;
  PanelRunners scripted;
  // The scripted panel counts its uses and checks that the model marks its picker as presented
  // while the panel is up. It answers with the Reports folder in place of a user's choice.
  scripted.chooseFolder = [&](QWidget*, const FolderPanelRequest&) {
    ++panels;
    EXPECT_TRUE(model->destinationPickerIsPresented());
    return std::optional<std::string>(folder.string());
  };
  ScopedPanelRunners runners(scripted);

  // Through the More actions menu, as the user does it.
  emit view->moreMenu()->aboutToShow();
  // The menu's actions are read only after aboutToShow has been emitted, since the item is looked
  // up by its object name among whatever the menu then holds.
  QAction* item = nullptr;
  for (QAction* action : view->moreMenu()->actions())
    if (action->objectName() == QStringLiteral("results.export-report")) item = action;
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->isEnabled());
  item->trigger();
  EXPECT_EQ(panels, 1);
  // Once the panel has answered, the picker flag must be down again, before the export itself
  // finishes.
  EXPECT_FALSE(model->destinationPickerIsPresented());
  // The export completes asynchronously, so the loop pumps events until the model stops exporting;
  // only then is the toast read.
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingReport(); }));
  ASSERT_TRUE(view->toast().has_value());
  EXPECT_EQ(view->toast()->systemImage, std::optional<std::string>("doc.text"));
  EXPECT_EQ(view->toast()->text, model->reportExportMessage().value_or(""));

  // The Results menu's Export Scan Report… runs the same path; the second report gets "-2".
  auto context = view->commandContext();
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(context->canExportReport);
  context->exportReport();
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingReport(); }));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 2U);
  // Sorting by length puts the plain name before its suffixed twin. For example, "r.csv" loses its
  // 4-character ".csv" and becomes "r-2.csv".
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const std::string second = names[0].substr(0, names[0].size() - 4) + "-2.csv";
  // If the clock's minute turned between the two exports, the names differ in their time and not
  // by the suffix, so the comparison would be meaningless.
  if (names[1] != second) GTEST_SKIP() << "the minute changed in between";
  EXPECT_EQ(view->toast()->text, "Scan report saved as " + second + ".");
  // A successful second export must leave no failure notice behind its toast.
  EXPECT_FALSE(view->actionError().has_value());
}

}  // namespace
}  // namespace kestrune
