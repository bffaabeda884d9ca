// The CSV scan report. The catalog is taken as it is when the user asks (the published list and
// metadata are immutable snapshots, so taking them costs two pointer copies); the report is
// built, the folder checked with the rules recovery uses (not on the card, the card still the
// same medium) and the file written on the recover queue, so that a catalog of 100,000 photos
// never holds the main thread. A report is never written over an existing file.

#include "catalog/model_text.hpp"
#include "catalog/scan_report.hpp"
#include "model/app_model.hpp"

namespace kestrune {

void AppModel::exportScanReport(const std::filesystem::path& folder) {
  requireMainThread();
  if (!canStartMediaWork() || stage_ != Stage::results || isScanning_ || isRecovering_ || isRefreshingPreviews_ ||
      isExportingReport_ || isStorageMaintenanceActive_) {
    return;
  }
  if (files_.empty()) {
    setReportExportMessage(model_text::text("Nothing to report yet."));
    setReportExportIsError(true);
    return;
  }
  std::optional<DestinationFolderSafety> safety = makeDestinationFolderSafety();
  if (!safety) {
    setReportExportMessage(model_text::formatted("The scan report could not be saved. %@",
                                                 {model_text::text("The card is no longer connected.")}));
    setReportExportIsError(true);
    return;
  }
  // The medium is being closed or replaced.
  if (!mediaIO_->isCurrent(currentGeneration_)) return;

  const FileList files = files_;
  const SharedMetaMap meta = meta_;
  std::string name = ScanReport::suggestedFileName(std::chrono::system_clock::now());
  setIsExportingReport(true);
  setReportExportMessage(std::nullopt);
  setReportExportIsError(false);

  queues_->recover.async([this, weak = weak_from_this(), folder, safety = std::move(*safety),
                          generation = currentGeneration_, files, meta, name = std::move(name)] {
    if (weak.expired()) return;
    ReportExportOutcome outcome = writeScanReport(folder, safety, files, meta, name);
    postToMain([generation, outcome = std::move(outcome)](AppModel& model) {
      model.finishScanReportExport(generation, outcome);
    });
  });
}

AppModel::ReportExportOutcome AppModel::writeScanReport(const std::filesystem::path& folder,
                                                        const DestinationFolderSafety& safety, const FileList& files,
                                                        const SharedMetaMap& meta, const std::string& name) const {
  // The results' safety always names the open source.
  if (!safety.source) {
    return {false, DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}).description()};
  }
  auto destination =
      environment_.destinationPreparer->prepare(folder, *safety.source, safety.isCurrent, safety.revalidateSource);
  if (!destination) return {false, destination.error().description()};
  // The folder may have been swapped for another between pinning and now.
  const std::shared_ptr<DestinationDirectoryFD> directory = destination->directory();
  const auto now = directory->identityReader()(directory->fd());
  if (!now || *now != directory->identity()) {
    return {false, DestinationSafetyError(DestinationSafetyError::DirectoryIdentityChanged{}).description()};
  }

  const Bytes bytes = ScanReport::csv(files.toVector(), meta ? *meta : *emptyMetaMap());
  auto written = ScanReport::write(bytes, name, directory->fd());
  if (!written) return {false, written.error().description()};
  return {true, std::move(*written)};
}

void AppModel::finishScanReportExport(MediaGeneration generation, const ReportExportOutcome& outcome) {
  requireMainThread();
  setIsExportingReport(false);
  const std::string saved = outcome.saved ? model_text::formatted("Scan report saved as %@.", {outcome.text}) : "";
  if (!isCurrentOnMain(generation)) {
    // The results are gone, but the file is there: say so where the user now looks, so that
    // the report is not exported again into numbered copies.
    if (outcome.saved) setPickerNotice(saved);
    return;
  }
  if (outcome.saved) {
    setReportExportIsError(false);
    setReportExportMessage(saved);
  } else {
    setReportExportIsError(true);
    setReportExportMessage(model_text::formatted("The scan report could not be saved. %@", {outcome.text}));
  }
}

}  // namespace kestrune
