/*
 * Tests the check that a descriptor opened through authorization is the removable disk that was
 * chosen. A scripted inspector supplies the descriptor's kernel snapshot and `MapTopology`
 * supplies disk records, while `AuthorizedMediaIdentityResolver` compares both against the chosen
 * `RemovableDisk`. The baseline snapshot, disk and topology agree on name, path, size and
 * sequence. Each refusal case alters one of them and expects a specific error. Later tests run the
 * live inspector against a plain file, injected flag-setting failures and, when available, a loop
 * device.
 */
#include "disk/authorized_media_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/loop_device.hpp"
#include "disk/media_fakes.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using E = AuthorizedMediaIdentityError;

// Returns `answer` whatever descriptor and path it is given, so a test sets the outcome by editing
// one field of the snapshot.
class ScriptedInspector final : public DeviceDescriptorInspecting {
 public:
  std::expected<DeviceDescriptorSnapshot, E> answer;
  std::expected<DeviceDescriptorSnapshot, E> secureSnapshot(int, const std::string&) const override { return answer; }
};

// Every field agrees with `card()` and the topology built in `Resolution`, so an unmodified
// resolution succeeds.
DeviceDescriptorSnapshot cardSnapshot() {
  return DeviceDescriptorSnapshot{.statusFlags = O_RDONLY,
                                  .descriptorFlags = FD_CLOEXEC,
                                  .deviceNumber = 0x0810,
                                  .pathDeviceNumber = 0x0810,
                                  .isBlockDevice = true,
                                  .pathIsBlockDevice = true,
                                  .descriptorPath = "/dev/sdb",
                                  .kernelName = "sdb",
                                  .sizeBytes = 4096,
                                  .diskSequence = 17};
}

RemovableDisk card() {
  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.sizeBytes = 4096;
  disk.diskSequence = 17;
  return disk;
}

// Built fresh for each case, so changes made by one case never reach another. Descriptor 3 is
// passed only because the scripted inspector ignores it.
struct Resolution {
  std::shared_ptr<ScriptedInspector> inspector = std::make_shared<ScriptedInspector>();
  std::shared_ptr<testing::MapTopology> topology = std::make_shared<testing::MapTopology>();
  Resolution() {
    inspector->answer = cardSnapshot();
    topology->addWholeDisk("sdb", 4096, "11111111-2222-3333-4444-555555555555");
  }
  std::expected<AuthorizedMediaIdentity, E> resolve(const RemovableDisk& disk) const {
    return AuthorizedMediaIdentityResolver(inspector, topology).resolve(3, disk);
  }
};

// A successful identity takes its fields from the snapshot and topology. For example, `mediaUUID`
// comes from the topology record, and `fileBacked` is false for a block device.
TEST(AuthorizedMediaIdentityResolver, ProvesTheChosenCard) {
  Resolution resolution;
  const auto identity = resolution.resolve(card());
  ASSERT_TRUE(identity) << identity.error().description();
  EXPECT_EQ(identity->physicalStore.rawValue(), "sdb");
  EXPECT_EQ(identity->rawBSDName, "sdb");
  EXPECT_EQ(identity->descriptorDevice, 0x0810U);
  EXPECT_EQ(identity->sizeBytes, 4096U);
  EXPECT_EQ(identity->mediaUUID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(identity->diskSequence, 17U);
  EXPECT_FALSE(identity->fileBacked);
}

// Every case expects resolution to fail. Apart from read-only and close-on-exec refusals, each
// error shares the one "card changed" text, so the user sees the same advice whichever check
// failed.
TEST(AuthorizedMediaIdentityResolver, RefusesEverythingThatIsNotTheChosenCard) {
  const std::string changed = "The card changed while permission was being granted. Reconnect it and try again.";
  struct Case {
    const char* name;
    std::function<void(Resolution&, RemovableDisk&)> change;
    E expected;
  };
  const std::vector<Case> cases = {
      {"read-write", [](Resolution& r, RemovableDisk&) { r.inspector->answer->statusFlags = O_RDWR; },
       E::DescriptorNotReadOnly{}},
      {"inherited", [](Resolution& r, RemovableDisk&) { r.inspector->answer->descriptorFlags = 0; },
       E::CloseOnExecUnavailable{}},
      {"regular file", [](Resolution& r, RemovableDisk&) { r.inspector->answer->isBlockDevice = false; },
       E::NotBlockDevice{}},
      {"path swapped", [](Resolution& r, RemovableDisk&) { r.inspector->answer->pathDeviceNumber = 0x0820; },
       E::DescriptorDeviceChanged{}},
      {"partition chosen",
       [](Resolution& r, RemovableDisk& d) {
         d.devicePath = "/dev/sdb1";
         r.inspector->answer->descriptorPath = "/dev/sdb1";
       },
       E::DescriptorPathChanged{"/dev/sdb1", "/dev/sdb1"}},
      {"kernel names another disk", [](Resolution& r, RemovableDisk&) { r.inspector->answer->kernelName = "sdc"; },
       E::DescriptorPathChanged{"/dev/sdb", "/dev/sdb"}},
      {"new card in the same reader", [](Resolution& r, RemovableDisk&) { r.inspector->answer->diskSequence = 18; },
       E::DescriptorDeviceChanged{}},
      {"record names another disk",
       [](Resolution& r, RemovableDisk&) { r.topology->records["/dev/sdb"].deviceIdentifier = "sdc"; },
       E::SourceNotSinglePhysicalWholeDisk{}},
      {"virtual disk",
       [](Resolution& r, RemovableDisk&) {
         // A disk-image backing is expected to come back as `TopologyUnavailable`, not as a
         // mismatch.
         r.topology->records["/dev/sdb"].backing = DiskTopologyRecord::Backing::diskImage;
       },
       E::TopologyUnavailable{}},
      {"two physical stores",
       [](Resolution& r, RemovableDisk&) {
         // The record becomes virtual and names a container, and two more whole disks are added.
         // The test expects this to be refused as not a single physical whole disk.
         auto& record = r.topology->records["/dev/sdb"];
         record.backing = DiskTopologyRecord::Backing::virtual_;
         record.apfsContainerIdentifier = "dm-0";
         r.topology->addWholeDisk("sdc");
         r.topology->addWholeDisk("sdd");
       },
       E::SourceNotSinglePhysicalWholeDisk{}},
      {"utility failed", [](Resolution& r, RemovableDisk&) { r.topology->records.clear(); }, E::TopologyUnavailable{}},
      {"size changed", [](Resolution& r, RemovableDisk&) { r.topology->records["/dev/sdb"].sizeBytes = 8192; },
       E::SourceSizeChanged{4096, 8192}},
      {"kernel size differs", [](Resolution& r, RemovableDisk&) { r.inspector->answer->sizeBytes = 2048; },
       E::SourceSizeChanged{4096, 2048}},
      {"uuid changed", [](Resolution&, RemovableDisk& d) { d.mediaUUID = "AAAAAAAA-2222-3333-4444-555555555555"; },
       E::SourceUUIDChanged{}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Resolution resolution;
    RemovableDisk disk = card();
    test.change(resolution, disk);
    const auto result = resolution.resolve(disk);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.expected);
    // These two errors carry their own wording, which is checked separately for the read-only case
    // just below.
    if (!test.expected.is<E::DescriptorNotReadOnly>() && !test.expected.is<E::CloseOnExecUnavailable>()) {
      EXPECT_EQ(result.error().description(), changed);
    }
  }
  EXPECT_EQ(E(E::DescriptorNotReadOnly{}).description(),
            "The card was not opened read-only, so the operation was stopped.");
}

// A listed size of 0 and a missing disk sequence impose no constraint. The identity then reports
// the 4096 bytes that the snapshot and topology give.
TEST(AuthorizedMediaIdentityResolver, SizeZeroAndNoUUIDAcceptWhatIsReported) {
  Resolution resolution;
  RemovableDisk disk = card();
  disk.sizeBytes = 0;
  disk.diskSequence.reset();
  const auto identity = resolution.resolve(disk);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->sizeBytes, 4096U);
}

// A copy compares equal. Changing the device number or the disk sequence alone makes the
// identities unequal.
TEST(AuthorizedMediaIdentity, EqualityIgnoresNothingButTheStoreOrdinal) {
  Resolution resolution;
  const auto a = resolution.resolve(card());
  ASSERT_TRUE(a);
  auto b = *a;
  EXPECT_EQ(*a, b);
  b.descriptorDevice += 1;
  EXPECT_NE(*a, b);
  b = *a;
  b.diskSequence = 99;
  EXPECT_NE(*a, b);
}

// Runs the live inspector on a regular file. A read-write descriptor is refused as not read-only,
// and a path-only descriptor fails inspection with `EBADF`.
TEST(LiveDeviceDescriptorInspector, RefusesWritablePathOnlyAndNonDeviceDescriptors) {
  testing::TempDir temp;
  const auto file = temp.write("card.img", Bytes(512, 1));
  const LiveDeviceDescriptorInspector inspector;

  UniqueFd writable(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(inspector.secureSnapshot(writable.get(), file.string()).error(), E(E::DescriptorNotReadOnly{}));
  UniqueFd pathOnly(::open(file.c_str(), O_PATH | O_CLOEXEC));
  EXPECT_EQ(inspector.secureSnapshot(pathOnly.get(), file.string()).error(), E(E::DescriptorInspectionFailed{EBADF}));

  // Inspection changes the descriptor: it sets close-on-exec when it is missing, as the `fcntl`
  // check below confirms.
  UniqueFd plain(::open(file.c_str(), O_RDONLY));  // without close-on-exec: the inspection sets it
  const auto snapshot = inspector.secureSnapshot(plain.get(), file.string());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->isBlockDevice);
  EXPECT_NE(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto inspectorOf = std::make_shared<LiveDeviceDescriptorInspector>();
  auto topology = std::make_shared<testing::MapTopology>();
  RemovableDisk disk = card();
  disk.devicePath = file.string();
  // An empty topology is given, yet the error is `NotBlockDevice`, so the block-device check comes
  // before any topology lookup.
  EXPECT_EQ(AuthorizedMediaIdentityResolver(inspectorOf, topology).resolve(plain.get(), disk).error(),
            E(E::NotBlockDevice{}));
}

TEST(LiveDeviceDescriptorInspector, FailingCloseOnExecIsReported) {
  testing::TempDir temp;
  const auto file = temp.write("card.img", Bytes(512, 1));
  auto operations = DeviceInspectionOperations::live();
  // The file is already close-on-exec, yet a failing flag setter still yields
  // `CloseOnExecUnavailable`. The inspector therefore sets the flag rather than trusting its
  // current value.
  operations.setDescriptorFlags = [](int, int) {
    errno = EBADF;
    return -1;
  };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(LiveDeviceDescriptorInspector(operations).secureSnapshot(fd.get(), file.string()).error(),
            E(E::CloseOnExecUnavailable{}));
}

TEST(LiveDeviceDescriptorInspector, ReadsALoopDeviceAsTheKernelSeesIt) {
  testing::TempDir temp;
  testing::LoopDevice loop(temp / "backing.img", 1 << 20);
  // Skipped where no loop device can be attached. On success the snapshot must match the kernel's
  // view: a block device, the same device number as the path, the loop name, 1 MiB, and a disk
  // sequence.
  if (!loop.path()) GTEST_SKIP() << "no loop devices here";
  UniqueFd fd(::open(loop.path()->c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto snapshot = LiveDeviceDescriptorInspector().secureSnapshot(fd.get(), *loop.path());
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  EXPECT_TRUE(snapshot->isBlockDevice);
  EXPECT_EQ(snapshot->deviceNumber, snapshot->pathDeviceNumber);
  EXPECT_EQ(snapshot->kernelName, loop.name());
  EXPECT_EQ(snapshot->sizeBytes, std::uint64_t{1 << 20});
  EXPECT_TRUE(snapshot->diskSequence.has_value());

  // The resolver accepts it only as the disk it was listed as.
  auto topology = std::make_shared<testing::MapTopology>();
  topology->addWholeDisk(loop.name(), 1 << 20);
  RemovableDisk disk;
  disk.id = loop.name();
  disk.devicePath = *loop.path();
  disk.sizeBytes = 1 << 20;
  disk.diskSequence = snapshot->diskSequence;
  const AuthorizedMediaIdentityResolver resolver(std::make_shared<LiveDeviceDescriptorInspector>(), topology);
  EXPECT_TRUE(resolver.resolve(fd.get(), disk));
  // Listing one sequence higher than the kernel reports turns the same descriptor into
  // `DescriptorDeviceChanged`, the same result a new card in the same reader gives.
  disk.diskSequence = *snapshot->diskSequence + 1;
  EXPECT_EQ(resolver.resolve(fd.get(), disk).error(), E(E::DescriptorDeviceChanged{}));
}

}  // namespace
}  // namespace kestrune
