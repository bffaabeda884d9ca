#pragma once
// What quitting now would do to the running scan's saved progress; the quit prompt words its
// question after it.

namespace kestrune {

enum class ScanCheckpointOnQuit {
  // The scan position and the photos found so far are saved; the scan can go on later.
  savesCheckpoint,
  // The scan restarted from the beginning over an earlier saved scan of the same card: what it
  // found is lost, the earlier saved scan stays.
  keepsPreviousScan,
  // Nothing of the scan is saved.
  savesNothing,
};

}  // namespace kestrune
