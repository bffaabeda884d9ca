// thekestrune-diskutil: describes the system's disks as property lists on standard output.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "helpers/diskutil/diskutil_renderer.hpp"

int main(int argc, char** argv) {
  // Skips the program name when argv holds one; with argc 0 both ends are argv, so the list is
  // empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const kestrune::DiskutilRenderer renderer(kestrune::DiskutilRoots{}, kestrune::DiskutilOperations::live());
  const kestrune::DiskutilResult result = renderer.run(arguments);
  // Status 2 is run's bad-usage answer; the usage text goes to standard error and the output is
  // still written.
  if (result.exitStatus == 2) {
    static constexpr char usage[] = "usage: thekestrune-diskutil list -plist | info -plist TARGET | apfs list -plist\n";
    (void)!::write(2, usage, sizeof usage - 1);
  }
  std::size_t written = 0;
  // write may take fewer bytes than asked, so it loops until all are out; EINTR retries, and any
  // other failure exits 1 instead of the run's status.
  while (written < result.output.size()) {
    const ssize_t count = ::write(1, result.output.data() + written, result.output.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    written += static_cast<std::size_t>(count);
  }
  return result.exitStatus;
}
