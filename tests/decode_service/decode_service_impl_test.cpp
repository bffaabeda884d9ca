/*
 * Drives DecodeServiceImpl in-process against a temporary card image. It covers device hand-off
 * checks on alignment, length, generation, file kind and access mode, and request admission. It
 * also covers the rules for writing thumbnails and metadata texts into reply memory, and the
 * staging limit. Finally it covers refusals on read errors, on a hand-off during a request, and
 * when decoders are unavailable. FakeDecoders supplies decoder results and gates, and the
 * fixture's make fills every collaborator a test leaves empty and records each watchdog duration.
 */
#include "decode_service/decode_service_impl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "decode_service_fixtures.hpp"
#include "support/gate.hpp"
#include "support/recording_diagnostics.hpp"

namespace kestrune {
namespace {

using testing::CardImage;
using testing::sendable;

// The thumbnail reply's five arguments in call order, so a whole reply compares in one EXPECT_EQ.
struct ThumbnailResult {
  std::int64_t width, height, bytesPerRow;
  double date;
  bool hasDate;
  friend bool operator==(const ThumbnailResult&, const ThumbnailResult&) = default;
};
// The metadata reply's five arguments in call order, compared whole.
struct MetadataResult {
  std::int64_t nameLength, serialLength;
  double date;
  bool hasDate;
  std::int8_t integrity;
  friend bool operator==(const MetadataResult&, const MetadataResult&) = default;
};
// The replies these tests treat as refusal: zero sizes and no date for a thumbnail, and -1 lengths
// and integrity for metadata.
constexpr ThumbnailResult kThumbnailRefusal{0, 0, 0, 0.0, false};
constexpr MetadataResult kMetadataRefusal{-1, -1, 0.0, false, -1};

// A decoder that reads the whole photo through the region and answers what the test set.
class FakeDecoders final : public ThumbnailDecoding, public MetadataReading {
 public:
  // Results of the two thumbnail attempts. A nullopt direct result is what sends the service on to
  // the staged attempt.
  std::optional<DecodedThumbnail> direct;
  std::optional<DecodedThumbnail> staged;
  // When set, decodeStaged or readMetadata stops at its gate until the test opens it, so the test
  // can act while a request is in progress.
  std::shared_ptr<testing::Gate> stagedGate;
  std::shared_ptr<testing::Gate> readGate;
  PhotoMetadata metadata;
  std::atomic<int> stagedCalls{0};

  void warmUp() override {}
  ThumbnailAttempt decodeDirect(const std::shared_ptr<FDRegion>& region, std::string_view, std::int64_t,
                                DecodeStartWindow&) override {
    // Reading the whole region makes the service's byte access run, so a pread failure injected
    // through byteAccess happens during the decode.
    readAll(*region);
    // Every direct attempt reports date 1.0e9, which the tests expect in thumbnail replies even
    // after a staged attempt.
    return {direct, 1.0e9};
  }
  ThumbnailAttempt decodeStaged(const UnlinkedDecodeTemporaryFile&, std::string_view, std::int64_t,
                                DecodeStartWindow&) override {
    stagedCalls.fetch_add(1);
    if (stagedGate) stagedGate->pass();
    // The staged attempt carries no date of its own.
    return {staged, std::nullopt};
  }
  PhotoMetadata readMetadata(const std::shared_ptr<FDRegion>& region, std::string_view) override {
    readAll(*region);
    if (readGate) readGate->pass();
    return metadata;
  }

 private:
  // The read result is discarded; only the reads themselves matter.
  static void readAll(FDRegion& region) {
    Bytes buffer(static_cast<std::size_t>(region.size()));
    (void)region.read(buffer.data(), 0, static_cast<std::int64_t>(buffer.size()));
  }
};

// Opens the gate when it goes out of scope. Declared after the futures of the threads held
// at the gate, it runs before their destructors, which wait for those threads: a failed
// assertion then ends the test instead of hanging it.
class GateOpener {
 public:
  explicit GateOpener(std::shared_ptr<testing::Gate> gate) : gate_(std::move(gate)) {}
  ~GateOpener() { gate_->open(); }
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;

 private:
  std::shared_ptr<testing::Gate> gate_;
};

class DecodeServiceImplTest : public ::testing::Test {
 protected:
  DecodeServiceImplTest() : card_(64 * 1024) {}

  // Every service uses the shared diagnostics and a watchdog factory that records the seconds it
  // is asked for and whose two callbacks do nothing. Decoders, executor and staging budget are
  // filled only when a test left them empty.
  std::shared_ptr<DecodeServiceImpl> make(DecodeServiceImpl::Collaborators collaborators = {}) {
    collaborators.diagnostics = diagnostics_;
    if (!collaborators.thumbnailDecoder) collaborators.thumbnailDecoder = decoders_;
    if (!collaborators.metadataReader) collaborators.metadataReader = decoders_;
    if (!collaborators.executor) collaborators.executor = std::make_shared<DecodeServiceExecutor>(16);
    // The 4 here is the budget the fifth-staged-request test fills.
    if (!collaborators.stagingBudget) collaborators.stagingBudget = std::make_shared<DecodeStagingBudget>(4);
    collaborators.watchdogFactory = [this](double seconds) {
      std::lock_guard lock(armedMutex_);  // requests arrive from several threads
      armed_.push_back(seconds);
      return DecodeServiceOperationWatchdog::make(
          seconds, [](double, std::shared_ptr<WorkItem>) {}, [] {});
    };
    return DecodeServiceImpl::make(std::move(collaborators));
  }

  // The reply is expected to come before setDevice returns. If it does not, the EXPECT fails and
  // false is returned.
  bool setDevice(DecodeServiceImpl& service, UniqueFd fd, std::int64_t alignment, std::uint64_t length,
                 std::uint64_t generation) {
    std::optional<bool> result;
    service.setDevice(std::move(fd), alignment, length, generation, [&](bool accepted) { result = accepted; });
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  ThumbnailResult thumbnail(DecodeServiceImpl& service, std::uint64_t generation, std::int64_t offset,
                            std::int64_t size, const std::string& ext, std::int64_t maxPixel, Bytes extents,
                            const std::shared_ptr<HostDecodeReplyMemory>& memory, std::int64_t capacity) {
    // The callback captures the promise by reference, which works because get() below blocks until
    // it runs, from whatever thread.
    std::promise<ThumbnailResult> promise;
    service.decodeThumbnail(generation, offset, size, ext, maxPixel, std::move(extents), sendable(memory), capacity,
                            [&](std::int64_t w, std::int64_t h, std::int64_t b, double d, bool has) {
                              promise.set_value({w, h, b, d, has});
                            });
    return promise.get_future().get();
  }

  MetadataResult metadata(DecodeServiceImpl& service, std::uint64_t generation, std::int64_t offset, std::int64_t size,
                          const std::string& ext, Bytes extents, const std::shared_ptr<HostDecodeReplyMemory>& memory,
                          std::int64_t capacity = 1024) {
    std::promise<MetadataResult> promise;
    service.readMetadata(generation, offset, size, ext, std::move(extents), sendable(memory), capacity,
                         [&](std::int64_t n, std::int64_t s, double d, bool has, std::int8_t i) {
                           promise.set_value({n, s, d, has, i});
                         });
    return promise.get_future().get();
  }

  static std::shared_ptr<HostDecodeReplyMemory> memory(std::int64_t capacity) {
    auto made = HostDecodeReplyMemory::make(capacity);
    EXPECT_TRUE(made);
    return *made;
  }

  static DecodedThumbnail pixels(std::int64_t width, std::int64_t height) {
    // Four bytes per pixel, all 0x5a, with rows packed at width × 4. For example, 128 by 96 gives
    // 512 bytes per row and 49152 bytes in all.
    return DecodedThumbnail{Bytes(static_cast<std::size_t>(width * height * 4), 0x5a), width, height, width * 4};
  }

  CardImage card_;
  std::shared_ptr<testing::RecordingDiagnostics> diagnostics_ = std::make_shared<testing::RecordingDiagnostics>();
  std::shared_ptr<FakeDecoders> decoders_ = std::make_shared<FakeDecoders>();
  std::mutex armedMutex_;
  std::vector<double> armed_;
};

TEST_F(DecodeServiceImplTest, HandOffRulesKeepTheEarlierDevice) {
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 512, card_.size(), 5));
  // Kept so each refusal below can be checked to leave this device in place.
  const auto installed = service->installedDevice();
  ASSERT_TRUE(installed);

  const struct {
    const char* name;
    bool readWrite;
    std::int64_t alignment;
    std::uint64_t length;
    std::uint64_t generation;
  } refused[] = {
      {"alignment 0", false, 0, 4096, 6},
      {"alignment 3", false, 3, 4096, 6},
      {"alignment 2 MiB", false, 2'097'152, 4096, 6},
      {"negative alignment", false, -512, 4096, 6},
      {"length 2^63", false, 512, std::uint64_t{1} << 63, 6},
      {"length 0", false, 512, 0, 6},
      {"generation 0", false, 512, 4096, 0},
      {"read-write descriptor", true, 512, 4096, 6},
  };
  // Each refusal must leave the handle and generation 5 untouched.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        setDevice(*service, c.readWrite ? card_.readWrite() : card_.readOnly(), c.alignment, c.length, c.generation));
    const auto after = service->installedDevice();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->handle, installed->handle);
    EXPECT_EQ(after->generation, 5u);
  }
  // The generation 3 used here is lower than the installed 5, yet each hand-off is accepted.
  for (std::int64_t alignment : {1, 512, 4096, 1'048'576}) {
    EXPECT_TRUE(setDevice(*service, card_.readOnly(), alignment, card_.size(), 3)) << alignment;
  }
  // A smaller generation still replaces the device.
  EXPECT_EQ(service->installedDevice()->generation, 3u);

  int accepted = 0, rejected = 0;
  for (const auto& record : diagnostics_->records()) {
    if (record.event == DiagnosticEvent::xpcDeviceHandoffAccepted) ++accepted;
    if (record.event == DiagnosticEvent::xpcDeviceHandoffRejected) {
      ++rejected;
      EXPECT_EQ(record.failure, DiagnosticFailureKind::descriptor);
    }
  }
  // The first hand-off plus the four in the loop make 5 accepted. All 8 refusals report descriptor
  // as their failure kind.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(rejected, 8);
  // Every watchdog armed by these hand-offs asked for 17 seconds.
  for (double seconds : armed_) EXPECT_DOUBLE_EQ(seconds, 17.0);
}

TEST_F(DecodeServiceImplTest, ReceivedDeviceIsMarkedCloseOnExec) {
  auto service = make();
  UniqueFd fd(::fcntl(card_.readOnly().get(), F_DUPFD, 0));  // deliberately without FD_CLOEXEC
  const int number = fd.get();
  ASSERT_TRUE(setDevice(*service, std::move(fd), 1, 100, 1));
  // The flag must be set on the very descriptor number the service received.
  EXPECT_NE(::fcntl(number, F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd path(::open("/dev/null", O_PATH | O_CLOEXEC));
  // An O_PATH descriptor cannot read the device and is refused.
  EXPECT_FALSE(setDevice(*service, std::move(path), 1, 100, 1));
}

TEST_F(DecodeServiceImplTest, OnlyADiskOrAnImageFileIsAcceptedAsTheDevice) {
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 512, card_.size(), 5));
  const auto installed = service->installedDevice();
  ASSERT_TRUE(installed);

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // The write end stays open for the whole test, so the read end belongs to a live pipe.
  UniqueFd pipeWrite(pipe[1]);
  testing::TempDir folder;
  const struct {
    const char* name;
    UniqueFd fd;
  } refused[] = {
      {"pipe", UniqueFd(pipe[0])},
      {"directory", UniqueFd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))},
      {"character device", UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fd);
    EXPECT_EQ(::fcntl(c.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);  // refused for its kind alone
    // A duplicate is handed over, so c.fd itself stays open for the checks that follow.
    EXPECT_FALSE(setDevice(*service, UniqueFd(::fcntl(c.fd.get(), F_DUPFD_CLOEXEC, 0)), 512, 4096, 6));
    EXPECT_EQ(service->installedDevice()->handle, installed->handle);
  }

  // Kinds a test cannot open for itself, as fstat would report them.
  struct Reported {
    const char* name;
    mode_t kind;
    int result;
    bool accepted;
  };
  for (const Reported& c : {Reported{"block device", S_IFBLK, 0, true}, Reported{"socket", S_IFSOCK, 0, false},
                            Reported{"fifo", S_IFIFO, 0, false}, Reported{"status failed", S_IFBLK, -1, false}}) {
    SCOPED_TRACE(c.name);
    DecodeServiceImpl::Collaborators collaborators;
    // Replaces fstat. It fills the real status, then overrides the file kind and the result, so
    // the read-only card image is reported as each kind in turn.
    collaborators.deviceStatus = [c](int fd, struct ::stat* status) {
      if (::fstat(fd, status) != 0) return -1;
      status->st_mode = c.kind | 0644;
      return c.result;
    };
    auto reporting = make(std::move(collaborators));
    EXPECT_EQ(setDevice(*reporting, card_.readOnly(), 512, card_.size(), 7), c.accepted);
  }
  // A block device opened for writing is still refused.
  DecodeServiceImpl::Collaborators collaborators;
  // A real fstat result with the kind forced to block device, so the read-write access mode alone
  // decides the refusal.
  collaborators.deviceStatus = [](int fd, struct ::stat* status) {
    const int result = ::fstat(fd, status);
    status->st_mode = S_IFBLK | 0660;
    return result;
  };
  EXPECT_FALSE(setDevice(*make(std::move(collaborators)), card_.readWrite(), 512, card_.size(), 7));
}

TEST_F(DecodeServiceImplTest, AdmissionTable) {
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 8));
  // One extent as 16 bytes: offset, then length, each as 8 little-endian bytes.
  auto extent = [](std::uint64_t offset, std::uint64_t length) {
    Bytes out(16);
    for (int i = 0; i < 8; ++i) {
      out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (8 * i));
      out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return out;
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The end of the device, so a request ending here fits and one ending a byte later does not.
  const std::int64_t end = static_cast<std::int64_t>(card_.size());
  const struct {
    const char* name;
    DecodeServiceImpl::RequestKind kind;
    std::uint64_t generation;
    std::int64_t offset, size;
    std::string ext;
    std::int64_t maxPixel;
    Bytes extents;
    std::int64_t capacity;
    bool admitted;
  } cases[] = {
      {"plain thumbnail", DecodeServiceImpl::RequestKind::thumbnail, 8, 0, 100, "jpg", 128, {}, 65536, true},
      {"maxPixel 4096", DecodeServiceImpl::RequestKind::thumbnail, 8, 0, 100, "jpg", 4096, {}, 67'108'864, true},
      {"maxPixel 4097", DecodeServiceImpl::RequestKind::thumbnail, 8, 0, 100, "jpg", 4097, {}, 67'108'864, false},
      {"maxPixel 0", DecodeServiceImpl::RequestKind::thumbnail, 8, 0, 100, "jpg", 0, {}, 0, false},
      {"capacity off by 4", DecodeServiceImpl::RequestKind::thumbnail, 8, 0, 100, "jpg", 128, {}, 65532, false},
      {"metadata 1024", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "CR3", 0, {}, 1024, true},
      {"metadata 1023", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0, {}, 1023, false},
      {"metadata 1025", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0, {}, 1025, false},
      {"extension with dot", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "tar.gz", 0, {}, 1024, false},
      {"empty extension", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "", 0, {}, 1024, false},
      {"65-byte extension",
       DecodeServiceImpl::RequestKind::metadata,
       8,
       0,
       100,
       std::string(65, 'a'),
       0,
       {},
       1024,
       false},
      {"negative offset", DecodeServiceImpl::RequestKind::metadata, 8, -1, 100, "jpg", 0, {}, 1024, false},
      {"size 0", DecodeServiceImpl::RequestKind::metadata, 8, 0, 0, "jpg", 0, {}, 1024, false},
      {"older generation", DecodeServiceImpl::RequestKind::metadata, 7, 0, 100, "jpg", 0, {}, 1024, false},
      {"ends at device end", DecodeServiceImpl::RequestKind::metadata, 8, end - 100, 100, "jpg", 0, {}, 1024, true},
      {"one past device end", DecodeServiceImpl::RequestKind::metadata, 8, end - 99, 100, "jpg", 0, {}, 1024, false},
      {"8-byte extents", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0, Bytes(8, 0), 1024, false},
      {"one extent", DecodeServiceImpl::RequestKind::metadata, 8, 512, 100, "jpg", 0, extent(512, 100), 1024, true},
      {"two extents out of order", DecodeServiceImpl::RequestKind::metadata, 8, 4096, 300, "jpg", 0,
       join(extent(4096, 100), extent(0, 200)), 1024, true},
      {"extents short by one", DecodeServiceImpl::RequestKind::metadata, 8, 4096, 300, "jpg", 0,
       join(extent(4096, 100), extent(0, 199)), 1024, false},
      {"first extent elsewhere", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0, extent(512, 100), 1024,
       false},
      {"zero-length extent", DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0,
       join(extent(0, 100), extent(0, 0)), 1024, false},
      {"1,025 extents", DecodeServiceImpl::RequestKind::metadata, 8, 0, 1025, "jpg", 0,
       [&] {
         // 1025 one-byte extents whose lengths add up to the size 1025, with the first starting at
         // the offset, so only their count can cause the refusal.
         Bytes all;
         for (int i = 0; i < 1025; ++i) all = join(all, extent(static_cast<std::uint64_t>(i), 1));
         return all;
       }(),
       1024, false},
  };
  // In the admitted cases a thumbnail's capacity is maxPixel × maxPixel × 4: 128 gives 65536 and
  // 4096 gives 67,108,864. Metadata needs exactly 1024. Extents must start at the request offset,
  // cover its size exactly, and have no zero-length entry, but their order is free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity outside 1 to the maximum still gets a 1-byte memory so that a descriptor can be
    // sent. Admission decides on c.capacity.
    auto reply = memory(c.capacity >= 1 && c.capacity <= kMaximumDecodeReplyCapacity ? c.capacity : 1);
    const auto admitted = service->admit(c.kind, c.generation, c.offset, c.size, c.ext, c.maxPixel, c.extents,
                                         sendable(reply), c.capacity);
    EXPECT_EQ(admitted.has_value(), c.admitted);
  }

  // Before any hand-off nothing is admitted.
  auto fresh = make();
  auto reply = memory(1024);
  EXPECT_FALSE(fresh->admit(DecodeServiceImpl::RequestKind::metadata, 8, 0, 100, "jpg", 0, {}, sendable(reply), 1024));
}

TEST_F(DecodeServiceImplTest, RunsRuleOnSizeAndDeviceLength) {
  constexpr std::int64_t k256MiB = 268'435'456;
  // Empty runs pass up to 256 MiB of size and fail one byte beyond. A device length of 2^63 fails,
  // and so does an offset plus size that overflows int64.
  EXPECT_TRUE(DecodeServiceImpl::validatedRuns({}, 0, k256MiB, std::uint64_t{1} << 40));
  EXPECT_FALSE(DecodeServiceImpl::validatedRuns({}, 0, k256MiB + 1, std::uint64_t{1} << 40));
  EXPECT_FALSE(DecodeServiceImpl::validatedRuns({}, 0, 10, std::uint64_t{1} << 63));
  EXPECT_FALSE(DecodeServiceImpl::validatedRuns({}, std::numeric_limits<std::int64_t>::max() - 5, 10,
                                                (std::uint64_t{1} << 63) - 1));
}

TEST_F(DecodeServiceImplTest, ThumbnailIsWrittenAtOffsetZeroWithTheDirectDate) {
  decoders_->direct = pixels(128, 96);
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 512, card_.size(), 1));
  auto reply = memory(65536);
  // 128 by 96 pixels at 4 bytes each are 512 bytes per row and 49152 bytes, so index 49151 is the
  // last one written and 49152 stays zero. The date is the direct attempt's 1.0e9.
  EXPECT_EQ(thumbnail(*service, 1, 1000, 5000, "jpg", 128, {}, reply, 65536),
            (ThumbnailResult{128, 96, 512, 1.0e9, true}));
  EXPECT_EQ(reply->reply()[0], 0x5a);
  EXPECT_EQ(reply->reply()[49151], 0x5a);
  EXPECT_EQ(reply->reply()[49152], 0);
  // A direct success never reaches the staged path.
  EXPECT_EQ(decoders_->stagedCalls.load(), 0);
}

TEST_F(DecodeServiceImplTest, ThumbnailLargerThanAskedOrMisshapenIsNeverWritten) {
  // Width 129 exceeds maxPixel 128, and bytesPerRow 44 differs from 10 × 4 = 40. Both are refused
  // with nothing written.
  for (auto bad : {pixels(129, 10), [] {
                     auto t = pixels(10, 10);
                     t.bytesPerRow = 44;
                     return t;
                   }()}) {
    decoders_->direct = bad;
    auto service = make();
    ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
    auto reply = memory(65536);
    EXPECT_EQ(thumbnail(*service, 1, 0, 100, "jpg", 128, {}, reply, 65536), kThumbnailRefusal);
    EXPECT_EQ(reply->reply()[0], 0);
  }
}

TEST_F(DecodeServiceImplTest, StagedAttemptFollowsAFailedDirectOneAndKeepsTheDirectDate) {
  decoders_->staged = pixels(4, 4);
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
  auto reply = memory(64 * 64 * 4);
  // The direct attempt gave no pixels, so the staged 4 by 4 result with 16 bytes per row is sent,
  // carrying the direct attempt's date.
  EXPECT_EQ(thumbnail(*service, 1, 0, 3000, "tif", 64, {}, reply, 64 * 64 * 4),
            (ThumbnailResult{4, 4, 16, 1.0e9, true}));
  EXPECT_EQ(decoders_->stagedCalls.load(), 1);
}

TEST_F(DecodeServiceImplTest, FifthStagedRequestTimesOutWhileFourProceed) {
  decoders_->staged = pixels(2, 2);
  decoders_->stagedGate = testing::Gate::make();
  DecodeServiceImpl::Collaborators collaborators;
  // A short wait, so the fifth request, finding every staging slot taken, gives up quickly.
  collaborators.stagingWait = std::chrono::milliseconds(50);
  auto service = make(collaborators);
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));

  std::vector<std::future<ThumbnailResult>> results;
  GateOpener opener(decoders_->stagedGate);
  for (int i = 0; i < 4; ++i) {
    // Each thread holds its own reply memory: an element of a vector that grows while the
    // earlier threads read it may be moved away under them.
    results.push_back(std::async(std::launch::async, [&, i, reply = memory(65536)] {
      return thumbnail(*service, 1, i * 100, 100, "jpg", 128, {}, reply, 65536);
    }));
  }
  // All four requests stand at the gate inside decodeStaged, each holding a staging slot.
  ASSERT_TRUE(decoders_->stagedGate->waitForWaiting(4));
  auto fifth = memory(65536);
  // The fifth waits 50 ms for a slot, gets none, and is refused without ever reaching
  // decodeStaged.
  EXPECT_EQ(thumbnail(*service, 1, 0, 100, "jpg", 128, {}, fifth, 65536), kThumbnailRefusal);
  EXPECT_EQ(decoders_->stagedCalls.load(), 4);
  decoders_->stagedGate->open();
  // Opening the gate lets all four finish normally, each with the direct date.
  for (auto& result : results) EXPECT_EQ(result.get(), (ThumbnailResult{2, 2, 8, 1.0e9, true}));
}

TEST_F(DecodeServiceImplTest, MetadataTextsFollowTheirRules) {
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
  const struct {
    const char* name;
    std::optional<std::string> camera, serial;
    MetadataResult expected;
    std::string written;
  } cases[] = {
      {"both", "Canon EOS R5", "0123", {12, 4, 1.7e9, true, 2}, "Canon EOS R50123"},
      {"camera too long", std::string(513, 'x'), "42", {-1, 2, 1.7e9, true, 2}, "42"},
      {"camera with NUL", std::string("a\0b", 3), std::nullopt, {-1, -1, 1.7e9, true, 2}, ""},
      {"empty camera", "", "7", {0, 1, 1.7e9, true, 2}, "7"},
  };
  // Texts go into the reply back to back, camera then serial. A camera over 512 bytes or
  // containing a NUL is dropped as -1, and the serial moves to offset 0. An empty camera is kept
  // with length 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoders_->metadata = PhotoMetadata{PhotoMetadata::Status::read, 1.7e9, c.camera, c.serial, 2};
    auto reply = memory(1024);
    EXPECT_EQ(metadata(*service, 1, 0, 100, "jpg", {}, reply), c.expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->reply().data()), c.written.size()), c.written);
  }
  // notAnImage is answered with -1 lengths, no date and integrity 0. The default-constructed
  // metadata that follows gets the full refusal instead.
  decoders_->metadata = PhotoMetadata{PhotoMetadata::Status::notAnImage, std::nullopt, std::nullopt, std::nullopt, 0};
  auto reply = memory(1024);
  EXPECT_EQ(metadata(*service, 1, 0, 100, "jpg", {}, reply), (MetadataResult{-1, -1, 0.0, false, 0}));
  decoders_->metadata = PhotoMetadata{};
  EXPECT_EQ(metadata(*service, 1, 0, 100, "jpg", {}, reply), kMetadataRefusal);
}

TEST_F(DecodeServiceImplTest, ReadErrorAnswersUnknownInsteadOfAVerdict) {
  DecodeServiceImpl::Collaborators collaborators;
  // Every pread fails with EIO, so no result read through the device can be trusted.
  collaborators.byteAccess.pread = [](int, void*, std::size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  decoders_->metadata = PhotoMetadata{PhotoMetadata::Status::read, std::nullopt, "X", std::nullopt, 1};
  decoders_->direct = pixels(2, 2);
  auto service = make(collaborators);
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
  auto reply = memory(1024);
  EXPECT_EQ(metadata(*service, 1, 0, 100, "jpg", {}, reply), kMetadataRefusal);
  auto pixelsReply = memory(65536);
  EXPECT_EQ(thumbnail(*service, 1, 0, 100, "jpg", 128, {}, pixelsReply, 65536), kThumbnailRefusal);
  // Even though the direct decoder produced pixels, the read error refuses the thumbnail and no
  // staged attempt follows.
  EXPECT_EQ(decoders_->stagedCalls.load(), 0);
}

TEST_F(DecodeServiceImplTest, HandOffDuringARequestDropsItsResult) {
  decoders_->readGate = testing::Gate::make();
  decoders_->metadata = PhotoMetadata{PhotoMetadata::Status::read, 1.0, "Camera", "1", 2};
  auto service = make();
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
  auto reply = memory(1024);
  auto result = std::async(std::launch::async, [&] { return metadata(*service, 1, 0, 100, "jpg", {}, reply); });
  GateOpener opener(decoders_->readGate);
  // The request is now inside readMetadata, holding the first handle.
  ASSERT_TRUE(decoders_->readGate->waitForWaiting(1));
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));  // same generation, new handle
  decoders_->readGate->open();
  // The result belongs to the replaced handle, so it is dropped: the reply is a refusal and
  // nothing is written.
  EXPECT_EQ(result.get(), kMetadataRefusal);
  EXPECT_EQ(reply->reply()[0], 0);
}

TEST_F(DecodeServiceImplTest, UnavailableDecodersAnswerUnknown) {
  DecodeServiceImpl::Collaborators collaborators;
  // Unavailable decoders produce the same refusal the client sees for a read error, for both
  // request kinds.
  collaborators.thumbnailDecoder = std::make_shared<UnavailableThumbnailDecoder>();
  collaborators.metadataReader = std::make_shared<UnavailableMetadataReader>();
  auto service = make(collaborators);
  ASSERT_TRUE(setDevice(*service, card_.readOnly(), 1, card_.size(), 1));
  auto reply = memory(1024);
  EXPECT_EQ(metadata(*service, 1, 0, 100, "jpg", {}, reply), kMetadataRefusal);
  auto pixelsReply = memory(65536);
  EXPECT_EQ(thumbnail(*service, 1, 0, 100, "jpg", 128, {}, pixelsReply, 65536), kThumbnailRefusal);
}

}  // namespace
}  // namespace kestrune
