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
#include "shared/descriptor_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/single_disk_mounts.hpp"
#include "ui/model_bridge.hpp"
#include "ui/panel_runners.hpp"
#include "ui/results_view.hpp"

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
  // Registers the partition sdz1 and its whole disk sdz, each under its bare name and its /dev/
  // path, so a lookup in either form finds a physical record whose parent is sdz.
  for (const auto& [name, whole] : {std::pair<std::string, bool>{"sdz1", false}, {"sdz", true}}) {
    DiskTopologyRecord record{.deviceIdentifier = name,
                              .isWholeDisk = whole,
                              .parentWholeDiskIdentifier = "sdz",
                              .backing = DiskTopologyRecord::Backing::physical};
    env.topology->setRecord(name, record);
    env.topology->setRecord("/dev/" + name, record);
  }
  // Copied out of env so the factory lambda below can capture the shared topology by value.
  auto topology = env.topology;
  // The first callback answers true for every resolved destination. The factory builds a resolver
  // over a live directory opener and the topology registered above. Both the resolver and the
  // preparer get the same testing::everyFolderOnDisk("sdz") value for that disk.
  env.environment.destinationPreparer = std::make_shared<LiveRecoveryDestinationPreparer>(
      [](const ResolvedRecoveryDestination&) { return true; },
      [topology] {
        return std::make_shared<const DestinationIdentityResolver>(std::make_shared<LiveDestinationDirectoryOpener>(),
                                                                   topology, testing::everyFolderOnDisk("sdz"));
      },
      testing::everyFolderOnDisk("sdz"));
  // The model asks this stub for the source's identity, and it always returns the identity
  // declared above, whatever descriptor or disk it is given.
  env.environment.sourceIdentityResolver = std::make_shared<FixedIdentityResolver>(identity);
  auto model = env.makeModel();
  // Created up front so that the folder path the scripted panel returns already exists when the
  // export writes into it.
  const fs::path folder = env.folders.path() / "Reports";
  fs::create_directories(folder);
  const fs::path image = env.folders.path() / "card.img";
  // 4096 bytes, matching both the identity's sizeBytes and the length given to the descriptor
  // reader below.
  std::ofstream(image, std::ios::binary) << std::string(4096, 'x');
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The model is put into the results stage by hand through the test access. Its reader is a
  // descriptor reader over the image, wrapped in a read watchdog. It also gets the card, the same
  // identity and the results stage, so no scan has to run first.
  Access::beginMediaGeneration(*model);
  Access::reader(*model) = std::make_shared<WatchdogReader>(std::make_shared<DescriptorReader>(fd, 4096, true, 512),
                                                            kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  Access::currentDisk(*model) = testing::testCard("card", 4096);
  Access::currentMediaIdentity(*model) = identity;
  Access::setStage(*model, AppModel::Stage::results);
  // Twelve 256-byte jpg records laid end to end from offset 0; the last (i = 11) starts at 2816
  // and ends at 3072, inside the 4096-byte image.
  std::vector<SharedRecoveredFile> files;
  for (int i = 0; i < 12; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = i + 1;
    file->ext = "jpg";
    file->deviceOffset = static_cast<std::uint64_t>(i) * 256;
    file->size = 256;
    files.push_back(file);
  }
  Access::setFiles(*model, FileList::of(files));

  ModelBridge bridge(*model);
  testing::Host host(ThemeMode::light, 0);
  auto* view = host.add(new ResultsView(bridge, ResultsView::Services{env.main, nullptr}));
  host.resize(1120, 720);
  host.show();

  // Counts the folder panels shown. Each answer checks that the model flags the destination picker
  // as presented while the panel is up, then returns the Reports folder.
  int panels = 0;
  PanelRunners scripted;
  scripted.chooseFolder = [&](QWidget*, const FolderPanelRequest&) {
    ++panels;
    EXPECT_TRUE(model->destinationPickerIsPresented());
    return std::optional<std::string>(folder.string());
  };
  // The scripted runners stand in for the real panels while `runners` is alive, which covers both
  // exports.
  ScopedPanelRunners runners(scripted);

  // Through the More actions menu, as the user does it.
  emit view->moreMenu()->aboutToShow();
  QAction* item = nullptr;
  // Matched by object name; if several actions shared the name, the last one would win.
  for (QAction* action : view->moreMenu()->actions())
    if (action->objectName() == QStringLiteral("results.export-report")) item = action;
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(item->isEnabled());
  // The folder panel runs inside trigger, so the count is already 1 right after it. The report
  // itself is written asynchronously, so the test pumps until the model stops exporting before
  // reading the toast.
  item->trigger();
  EXPECT_EQ(panels, 1);
  EXPECT_FALSE(model->destinationPickerIsPresented());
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
  // Ordering by name length puts the un-suffixed first report before the "-2" one. For a first
  // file "X.csv", the expected second is built by cutting the four characters ".csv" and appending
  // "-2.csv", giving "X-2.csv".
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const std::string second = names[0].substr(0, names[0].size() - 4) + "-2.csv";
  // The skip message says the report names depend on the minute. If that minute rolled over
  // between the two exports, the names differ and the second is not a "-2" variant, so the check
  // is skipped rather than failed.
  if (names[1] != second) GTEST_SKIP() << "the minute changed in between";
  EXPECT_EQ(view->toast()->text, "Scan report saved as " + second + ".");
  EXPECT_FALSE(view->actionError().has_value());
}

}  // namespace
}  // namespace kestrune
