/*
 * Tests exporting a scan report from a model that shows the results of a card image. Each test
 * builds a ReportModel, calls exportScanReport on its Reports folder, then pumps the environment
 * until isExportingReport turns false. The tests treat the recover queue as the place the export
 * runs. Tests that need an export to stay pending first block that queue with a Gate. Outcomes are
 * read back through reportExportMessage, reportExportIsError, pickerNotice and what lands in the
 * folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/destination_safety.hpp"
#include "model/app_model.hpp"
#include "model/report_fixtures.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;

// Answers for the opened source with whatever identity the test holds.
class FakeIdentityResolver final : public AuthorizedMediaIdentityResolving {
 public:
  // The identity is guarded by a mutex because the test can call set while the model's worker
  // calls resolve.
  explicit FakeIdentityResolver(AuthorizedMediaIdentity identity) : identity_(std::move(identity)) {}
  void set(AuthorizedMediaIdentity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
  }
  // Ignores the descriptor and disk it is given and returns a copy taken under the lock, so a set
  // before an export changes what that export sees.
  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(int,
                                                                               const RemovableDisk&) const override {
    std::lock_guard lock(mutex_);
    return identity_;
  }

 private:
  mutable std::mutex mutex_;
  AuthorizedMediaIdentity identity_;
};

// The physical store and the raw name both come from the disk name, while the descriptor device
// and size are fixed; the dereference assumes make accepts every name used here.
AuthorizedMediaIdentity cardOn(const std::string& disk) {
  return AuthorizedMediaIdentity{
      .physicalStore = *PhysicalStoreID::make(disk), .rawBSDName = disk, .descriptorDevice = 0x0810, .sizeBytes = 4096};
}

// Binary mode keeps the report's \r\n endings byte for byte for the checks below.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model showing the results of a card on `cardDisk`, read through a real descriptor.
struct ReportModel {
  // Defaults to "sdb"; passing "sdz" puts the card on the disk named by acceptDestinationsOnSdz,
  // which AFolderOnTheCardIsRefused relies on.
  explicit ReportModel(const std::string& cardDisk = "sdb") : identity(cardOn(cardDisk)) {
    testing::acceptDestinationsOnSdz(env);
    // Installed before makeModel so the model is built with this resolver.
    env.environment.sourceIdentityResolver = resolver;
    model = env.makeModel();

    fs::create_directories(folder);
    testing::showResultsOfCardImage(env, *model, identity);
  }

  void addFiles(int count) { testing::setPlainJpegs(*model, count, 512); }

  // Returns false if pumpUntil gives up while the export is still running.
  bool finish() {
    return env.pumpUntil([&] { return !model->isExportingReport(); });
  }

  AuthorizedMediaIdentity identity;
  ModelTestEnvironment env;
  // Initialised from identity, which works only because identity is declared above it and members
  // initialise in declaration order.
  std::shared_ptr<FakeIdentityResolver> resolver = std::make_shared<FakeIdentityResolver>(identity);
  std::shared_ptr<AppModel> model;
  fs::path folder = env.folders.path() / "Reports";
};

TEST(AppModelScanReport, TwoExportsIntoOneFolderGetTwoNames) {
  ReportModel m;
  m.addFiles(3);
  m.model->exportScanReport(m.folder);
  EXPECT_TRUE(m.model->isExportingReport());
  ASSERT_TRUE(m.finish());
  m.model->exportScanReport(m.folder);
  ASSERT_TRUE(m.finish());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m.folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2U);
  // The shorter name is the first report, and the second is expected to add "-2" before ".csv":
  // "x.csv" becomes "x-2.csv" after substr drops the four characters of ".csv".
  const std::string first = names[0].size() < names[1].size() ? names[0] : names[1];
  const std::string second = first.substr(0, first.size() - 4) + "-2.csv";
  if (std::find(names.begin(), names.end(), second) == names.end()) GTEST_SKIP() << "the minute changed in between";
  EXPECT_FALSE(m.model->reportExportIsError());
  EXPECT_EQ(m.model->reportExportMessage(), "Scan report saved as " + second + ".");

  const std::string report = readText(m.folder / second);
  std::size_t lines = 0;
  // Every \n must follow a \r; lines counts the newlines, so three files give the header plus
  // three rows, which is 4.
  for (std::size_t at = 0; (at = report.find('\n', at)) != std::string::npos; ++at, ++lines) {
    ASSERT_GT(at, 0U);
    EXPECT_EQ(report[at - 1], '\r');
  }
  EXPECT_EQ(lines, 4U) << "the header and one row per file";
  const std::string header = report.substr(0, report.find("\r\n"));
  // Fifteen commas in the header means sixteen columns.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 15);
}

TEST(AppModelScanReport, NothingToReportOrNoSource) {
  {
    ReportModel m;
    m.model->exportScanReport(m.folder);
    EXPECT_EQ(m.model->reportExportMessage(), "Nothing to report yet.");
    EXPECT_TRUE(m.model->reportExportIsError());
    EXPECT_FALSE(m.model->isExportingReport());
    // A refusal for lack of files happens before anything is queued.
    EXPECT_FALSE(Access::queues(*m.model).recover.hasOutstandingWork());
  }
  {
    ReportModel m;
    m.addFiles(1);
    // Dropping the reader makes the card look disconnected even though there is a file to report.
    Access::reader(*m.model).reset();
    m.model->exportScanReport(m.folder);
    EXPECT_EQ(m.model->reportExportMessage(), "The scan report could not be saved. The card is no longer connected.");
    EXPECT_TRUE(m.model->reportExportIsError());
  }
}

TEST(AppModelScanReport, AFolderOnTheCardIsRefused) {
  ReportModel m("sdz");
  m.addFiles(2);
  m.model->exportScanReport(m.folder);
  ASSERT_TRUE(m.finish());
  EXPECT_TRUE(m.model->reportExportIsError());
  EXPECT_EQ(m.model->reportExportMessage(),
            "The scan report could not be saved. Choose a destination on a different physical disk from the card being "
            "recovered.");
  // The refused export leaves no partial file behind.
  EXPECT_TRUE(fs::is_empty(m.folder));
}

TEST(AppModelScanReport, AnotherCardInTheReaderIsRefused) {
  ReportModel m;
  m.addFiles(2);
  // The resolver now names a different disk, so the identity seen at export no longer matches the
  // card that was scanned.
  m.resolver->set(cardOn("sdc"));
  m.model->exportScanReport(m.folder);
  ASSERT_TRUE(m.finish());
  EXPECT_TRUE(m.model->reportExportIsError());
  EXPECT_TRUE(fs::is_empty(m.folder));
}

TEST(AppModelScanReport, ASecondExportWhileOneRunsIsIgnored) {
  ReportModel m;
  m.addFiles(2);
  auto gate = Gate::make();
  // The blocked queue keeps the first export pending while the second call arrives.
  Access::queues(*m.model).recover.async([gate] { gate->pass(); });
  m.model->exportScanReport(m.folder);
  m.model->exportScanReport(m.folder);
  EXPECT_FALSE(m.model->canExportReport());
  gate->open();
  ASSERT_TRUE(m.finish());
  // One more pump lets any late work from the ignored call settle before the files are counted.
  m.env.pump();
  std::size_t written = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m.folder)) ++written;
  EXPECT_EQ(written, 1U);
}

TEST(AppModelScanReport, TheOutcomeOfAWrittenReportSurvivesTheEndOfTheSession) {
  ReportModel m;
  m.addFiles(2);
  // The card stays listed and selected in the picker.
  m.env.enumerator.setDisks({testing::testCard("card", 4096)});
  Access::setDisks(*m.model, {testing::testCard("card", 4096)});
  m.model->setSelectedDiskID("card");
  m.model->exportScanReport(m.folder);
  // The file is written and its outcome on its way before the user goes back to the picker.
  for (int i = 0; i < 1000 && Access::queues(*m.model).recover.hasOutstandingWork(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(fs::is_empty(m.folder));
  m.model->backToPicker();
  ASSERT_TRUE(m.finish());
  // The saved outcome is expected to surface as the picker notice once a device refresh has
  // completed.
  ASSERT_TRUE(m.env.pumpUntil([&] { return m.env.diagnostics->contains(DiagnosticEvent::deviceRefreshCompleted); }));
  const std::string name = fs::directory_iterator(m.folder)->path().filename().string();
  EXPECT_EQ(m.model->pickerNotice(), "Scan report saved as " + name + ".");
  EXPECT_EQ(m.model->reportExportMessage(), std::nullopt);
}

TEST(AppModelScanReport, AReportCutOffByTheEndOfTheSessionSaysNothing) {
  ReportModel m;
  m.addFiles(2);
  auto gate = Gate::make();
  // The export is still held behind the gate when backToPicker ends the session, so it must write
  // nothing and report nothing.
  Access::queues(*m.model).recover.async([gate] { gate->pass(); });
  m.model->exportScanReport(m.folder);
  m.model->backToPicker();
  gate->open();
  ASSERT_TRUE(m.finish());
  EXPECT_TRUE(fs::is_empty(m.folder));
  EXPECT_EQ(m.model->pickerNotice(), std::nullopt);
  EXPECT_EQ(m.model->reportExportMessage(), std::nullopt);
}

}  // namespace
}  // namespace kestrune
