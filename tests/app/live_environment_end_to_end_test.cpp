// The program's own environment from end to end, with no fakes: the object graph main builds,
// the real disk utility and decode service from the build's program folder, and a FAT32 card
// image made by independent tools, opened as a file source, scanned, and recovered with the
// card's folders. Names, folders, bytes and capture dates must all come back.
//
// The helpers accept and are found by the program beside them only, so the test runs itself
// again as "thekestrune" in a folder that holds it and the build's helpers (hard links of the
// very files), exactly as the program is installed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_context.hpp"
#include "model/app_model.hpp"
#include "platform/sha256.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Set in the run as installed: the folder the card fixture was made in.
constexpr const char* kCardFolderVariable = "KESTRUNE_TEST_END_TO_END_CARD";

struct Photo {
  std::string path;       // on the card
  std::int64_t captured;  // seconds since 1970, UTC
};

std::vector<Photo> listedPhotos(const fs::path& folder) {
  std::vector<Photo> photos;
  std::ifstream list(folder / "photos.txt");
  for (std::string line; std::getline(list, line);) {
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    photos.push_back({line.substr(0, bar), std::stoll(line.substr(bar + 1))});
  }
  return photos;
}

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return toHex(Sha256::digest(bytes));
}

// Runs the event loop until `done`; the test's own time limit is the only bound, so a slow
// machine waits rather than fails.
template <class Done>
void pumpUntil(Done done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The build's program folder with this test executable in the program's place.
class InstalledTestProgram {
 public:
  InstalledTestProgram() {
    folder_ = fs::path(KESTRUNE_BINARY_DIR) / ("end-to-end-install-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(folder_, error);
    fs::create_directories(folder_, error);
    if (error) return;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), folder_ / "thekestrune", error);
    for (const char* helper : {"thekestrune-decode", "thekestrune-diskutil"}) {
      if (!error) fs::create_hard_link(fs::path(KESTRUNE_PROGRAM_DIR) / helper, folder_ / helper, error);
    }
    ready_ = !error;
  }
  ~InstalledTestProgram() {
    std::error_code error;
    fs::remove_all(folder_, error);
  }
  InstalledTestProgram(const InstalledTestProgram&) = delete;
  InstalledTestProgram& operator=(const InstalledTestProgram&) = delete;

  bool ready() const { return ready_; }
  fs::path program() const { return folder_ / "thekestrune"; }

 private:
  fs::path folder_;
  bool ready_ = false;
};

// The half that runs as the installed program.
void scanAndRecoverAsInstalled(const fs::path& cardFolder) {
  const std::vector<Photo> photos = listedPhotos(cardFolder);
  ASSERT_FALSE(photos.empty());
  testing::TempDir out;
  const fs::path destination = out.path() / "Recovered";
  fs::create_directories(destination);

  AppContext context;
  const std::shared_ptr<AppModel> model = context.model();
  model->openImageOrCopy(fs::canonical(cardFolder / "card.img"));
  pumpUntil([&] { return !model->fileSources().empty() || model->pickerNotice().has_value(); });
  ASSERT_EQ(model->pickerNotice(), std::nullopt);
  ASSERT_EQ(model->selectedDiskID(), model->fileSources()[0].id);

  model->startScan();
  const std::string saved = "Scan complete. This catalog is saved for reopening.";
  pumpUntil([&] {
    return (model->stage() == AppModel::Stage::results && !model->isScanning() && model->statusMessage() == saved) ||
           (model->stage() == AppModel::Stage::picker && model->pickerNotice().has_value());
  });
  ASSERT_EQ(model->stage(), AppModel::Stage::results) << model->pickerNotice().value_or("");

  model->setOrganizeMode(OrganizeMode::originalFolders);
  model->recover(destination);
  pumpUntil([&] { return !model->isRecovering() && model->recoverResult().has_value(); });
  ASSERT_FALSE(model->recoverResultIsError()) << *model->recoverResult();

  std::map<std::string, fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_regular_file()) written[fs::relative(entry.path(), destination).string()] = entry.path();
  }
  std::vector<std::string> expected;
  for (const auto& photo : photos) expected.push_back(photo.path);
  std::vector<std::string> names;
  for (const auto& [name, path] : written) names.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "every photo, by its name in its folder on the card";

  for (const auto& photo : photos) {
    const auto found = written.find(photo.path);
    if (found == written.end()) continue;
    EXPECT_EQ(sha256Of(found->second), sha256Of(cardFolder / "files" / photo.path)) << photo.path;
    struct stat status {};
    ASSERT_EQ(::stat(found->second.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, photo.captured) << photo.path << " keeps the date it was taken";
  }
}

TEST(LiveEnvironmentEndToEnd, ACardImageScansAndRecoversEveryPhotoWithItsFolderBytesAndDate) {
  if (const char* card = std::getenv(kCardFolderVariable); card != nullptr) {
    scanAndRecoverAsInstalled(card);
    return;
  }
  if (testing::kDecodeServiceSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  testing::TempDir cardFolder;
  const std::string make = "sh '" KESTRUNE_SOURCE_DIR "/tests/fixtures/make/dated_photo_card.sh' '" +
                           cardFolder.path().string() + "' >'" + cardFolder.path().string() + "/script.log' 2>&1";
  const int status = std::system(make.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "mkfs.fat, mtools, ImageMagick or exiftool is missing";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the card fixture could not be made";

  InstalledTestProgram installed;
  if (!installed.ready()) GTEST_SKIP() << "the build's programs cannot be linked beside the test";
  QProcess run;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(kCardFolderVariable), QString::fromStdString(cardFolder.path().string()));
  // The card's photos carry their time offset; the zone only keeps the run the same anywhere.
  environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
  run.setProcessEnvironment(environment);
  run.setProcessChannelMode(QProcess::ForwardedChannels);
  run.start(QString::fromStdString(installed.program().string()),
            {QStringLiteral("--gtest_filter=LiveEnvironmentEndToEnd.*")});
  ASSERT_TRUE(run.waitForStarted(-1));
  ASSERT_TRUE(run.waitForFinished(-1));
  EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(run.exitCode(), 0) << "the run as installed failed; its output is above";
}

}  // namespace
}  // namespace kestrune
