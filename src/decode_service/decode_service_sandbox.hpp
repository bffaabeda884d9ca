#pragma once
// The layers that confine the decode service, applied once, in order, while the process has a
// single thread. Each layer that the kernel lacks is skipped and the others still apply; the
// report says which took effect.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

struct DecodeSandboxReport {
  bool namespacesUnshared = false;
  bool noNewPrivileges = false;
  // The Landlock ABI the ruleset was built for; 0 when the kernel has no Landlock.
  int landlockAbi = 0;
  bool landlockApplied = false;
  bool resourceLimitsSet = false;
  bool seccompApplied = false;
  bool seccompLogOnly = false;
  // Set with the filter: opening any file is refused (where Landlock does not confine it), and
  // signals reach only this process (which Landlock confines only from ABI 6 on).
  bool fileOpeningDenied = false;
  bool signalsConfinedToSelf = false;
};

class DecodeServiceSandbox {
 public:
  DecodeServiceSandbox() = delete;

  // The descriptors open when the process started, to be closed later by closeStray; taken
  // before anything (the journal) opens descriptors of its own.
  static std::vector<int> inheritedDescriptors();
  // PR_SET_PDEATHSIG(SIGKILL); returns the parent, or −1 when the parent has already gone.
  static pid_t dieWithParent();
  static void closeStrayDescriptors(const std::vector<int>& inherited, int keepAbove);
  static bool redirectStandardStreamsToNull();
  // New user, network and IPC namespaces; false when not permitted (EPERM).
  static bool unshareNamespaces();
  static bool setNoNewPrivileges();
  // The highest Landlock ABI this kernel offers; 0 when it has none.
  static int landlockAbi();
  // Read-only access beneath the paths (those that exist), nothing else anywhere. Returns
  // false only on a failure after the kernel offered Landlock.
  static bool restrictFilesystem(const std::vector<std::string>& readOnlyPaths, DecodeSandboxReport& report);
  // The folders decoders load their libraries and data from lazily.
  static std::vector<std::string> libraryPaths();
  static bool setResourceLimits();
  // The system-call allow-list, on every thread. logOnly records instead of killing (debug
  // builds, to find missing calls) and is used only where the kernel supports it. denyOpening
  // refuses every open: for a process that Landlock does not confine, once the decoders have
  // loaded what they need.
  static bool applySystemCallFilter(bool logOnly, bool denyOpening, DecodeSandboxReport& report);
};

}  // namespace kestrune
