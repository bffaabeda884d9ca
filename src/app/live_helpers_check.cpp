/*
 * Starts each helper program for real and checks its answer: the disk utility must list the disks
 * as a readable property list. The decode service must draw a thumbnail of a PNG made in memory.
 * That PNG is written into an anonymous memory file padded to whole sectors and reopened
 * read-only. The first failure ends the check with a one-line reason naming the helper.
 */
#include "app/live_helpers_check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "decode/decode_client.hpp"
#include "disk/diskutil_process_runner.hpp"
#include "platform/posix.hpp"
#include "platform/property_list.hpp"
#include "platform/unique_fd.hpp"
#include "shared/decode_launcher.hpp"

namespace kestrune {
namespace {

constexpr double kDiskUtilityTimeout = 10.0;
// 1,048,576 bytes, that is 1 MiB of listing output at most.
constexpr std::int64_t kDiskUtilityOutputLimit = 1'048'576;
constexpr std::int64_t kDeviceAlignment = 512;
constexpr int kPictureWidth = 64;
constexpr int kPictureHeight = 48;

// An empty path means no program was found, so the message names the program by its bare name.
std::string programPath(const std::filesystem::path& path, std::string_view name) {
  return path.empty() ? std::string(name) : path.string();
}

std::optional<std::string> checkDiskUtility() {
  const auto program = DiskutilProcessRunner::defaultExecutableURL();
  const DiskutilProcessRunner runner(program, kDiskUtilityTimeout, kDiskUtilityOutputLimit);
  // Success needs two things: the program ran, and its output parses as a property list.
  const auto listing = runner.run({"list", "-plist"});
  const std::string name = programPath(program, "thekestrune-diskutil");
  if (!listing) return fmt::format("the disk utility {} did not list the disks", name);
  if (!parsePropertyList(*listing)) return fmt::format("the disk utility {} answered with an unreadable list", name);
  return std::nullopt;
}

// A small picture in PNG, which the toolkit writes without any plug-in.
QByteArray smallPicture() {
  QImage image(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
  image.fill(QColor(40, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
  return bytes;
}

// The picture as the decode service reads a card: a read-only device of whole sectors.
UniqueFd pictureDevice(const QByteArray& picture, std::uint64_t& deviceLength) {
  // A memory-backed file, so the check writes nothing to disk.
  UniqueFd fd(::memfd_create("thekestrune-smoke-picture", MFD_CLOEXEC));
  if (!fd) return {};
  const auto size = static_cast<std::uint64_t>(picture.size());
  const auto alignment = static_cast<std::uint64_t>(kDeviceAlignment);
  // Rounds up to whole sectors. For a 700-byte PNG: (700 + 511) / 512 * 512 = 1024. ftruncate
  // zero-fills the bytes past the picture.
  deviceLength = (size + alignment - 1) / alignment * alignment;
  if (::ftruncate(fd.get(), static_cast<off_t>(deviceLength)) != 0) return {};
  std::uint64_t written = 0;
  // Loops over short writes, and a zero or failed write ends the check. retryEINTR repeats
  // interrupted calls.
  while (written < size) {
    const ssize_t n = posix::retryEINTR(
        [&] { return ::pwrite(fd.get(), picture.constData() + written, size - written, static_cast<off_t>(written)); });
    if (n <= 0) return {};
    written += static_cast<std::uint64_t>(n);
  }
  // The service is handed read-only devices only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // Reopening through /proc gives a separate read-only descriptor. The writable one closes when fd
  // leaves scope.
  return UniqueFd(posix::retryEINTR([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); }));
}

std::optional<std::string> checkDecodeService() {
  const std::string name = DecodeServiceLauncher::siblingProgramPath(kDecodeServiceProgramName)
                               .value_or(std::string(kDecodeServiceProgramName));
  const QByteArray picture = smallPicture();
  if (picture.isEmpty()) return "no picture could be made for the decode service";
  std::uint64_t deviceLength = 0;
  const UniqueFd device = pictureDevice(picture, deviceLength);
  if (!device) return "no picture could be made for the decode service";

  // Kept until the process ends, as the program keeps its own client: a reply block or a
  // supervision may outlive this call.
  static const auto* client = new std::shared_ptr<DecodeClient>(DecodeClient::make(nullptr, {}));
  // The same generation ties together the prepare, the request and the reset of this one device.
  constexpr std::uint64_t kGeneration = 1;
  if (!(*client)->prepare(device.get(), kDeviceAlignment, deviceLength, kGeneration)) {
    return fmt::format("the decode service {} was not given the picture", name);
  }
  const DecodeRange range{.offset = 0, .size = static_cast<std::uint64_t>(picture.size()), .extents = std::nullopt};
  const auto outcome = (*client)->decodeThumbnailRequest(range, "png", kPictureWidth, kGeneration);
  (*client)->reset(kGeneration);
  if (!outcome.bitmap || outcome.bitmap->width <= 0 || outcome.bitmap->height <= 0) {
    return fmt::format("the decode service {} did not draw a thumbnail", name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkLiveHelpers() {
  // The disk utility is checked first; when it fails, the decode service is not started.
  if (auto failure = checkDiskUtility()) return failure;
  return checkDecodeService();
}

}  // namespace kestrune
