// Scans a raw image of at least 1 GiB densely filled with camera-like JPEGs and PNGs through
// the descriptor reader as the application does (listing pass, carve, merge, batches), and
// compares it with a plain sequential pread of the same file in 8 MiB chunks into one reused
// buffer, measured in the same run on a warm page cache (the file is read once before either
// is timed). The scan should be bound by the source: at least half the plain read's speed, in
// well under 64 MiB of memory.
//
// Usage: carve_bench [IMAGE]. Without IMAGE a generated image is made in $TMPDIR and removed
// afterwards, and every carved file is checked against what was written.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scan/live_scan_runner.hpp"
#include "shared/descriptor_reader.hpp"

namespace {

using kestrune::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kChunk = 8 * kMiB;
constexpr std::uint64_t kCluster = 32 * 1024;

// splitmix64: fast, deterministic filler.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

void be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void segment(Bytes& out, std::uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  be16(out, static_cast<std::uint16_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

// SOI, APP1 Exif, DQT, SOF0, DHT, SOS, entropy-coded data with stuffed 0xFF bytes, EOI.
void makeJpeg(Bytes& out, std::size_t size, Random& random) {
  out.clear();
  out.insert(out.end(), {0xFF, 0xD8});
  Bytes exif{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  exif.resize(4000, 0);  // room a camera keeps for its maker notes
  segment(out, 0xE1, exif);
  Bytes dqt{0x00};
  for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<std::uint8_t>(1 + i % 50));
  segment(out, 0xDB, dqt);
  segment(out, 0xC0, {0x08, 0x0F, 0xA0, 0x17, 0x70, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
  Bytes dht{0x00};
  for (int i = 0; i < 16; ++i) dht.push_back(i < 12 ? 1 : 0);
  for (int i = 0; i < 12; ++i) dht.push_back(static_cast<std::uint8_t>(i));
  segment(out, 0xC4, dht);
  segment(out, 0xDA, {0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  const std::size_t entropyEnd = size - 2;
  out.reserve(size);
  while (out.size() < entropyEnd) {
    std::uint64_t word = random.next();
    for (int i = 0; i < 8 && out.size() < entropyEnd; ++i, word >>= 8) {
      const auto byte = static_cast<std::uint8_t>(word);
      out.push_back(byte);
      // A coded 0xFF is always followed by a stuffed zero.
      if (byte == 0xFF) {
        if (out.size() < entropyEnd) {
          out.push_back(0x00);
        } else {
          out.back() = 0x00;
        }
      }
    }
  }
  out.insert(out.end(), {0xFF, 0xD9});
}

std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const auto table = crcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  be32(out, static_cast<std::uint32_t>(size));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  be32(out, crc32(out.data() + typeAt, size + 4));
}

// Signature, IHDR, IDAT chunks of 64 KiB, IEND, each with its CRC.
void makePng(Bytes& out, std::size_t size, Random& random) {
  out.clear();
  out.insert(out.end(), {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  const std::uint8_t ihdr[] = {0, 0, 0x0F, 0xA0, 0, 0, 0x0B, 0xB8, 8, 2, 0, 0, 0};
  chunk(out, "IHDR", ihdr, sizeof ihdr);
  Bytes data;
  const std::size_t tail = 12;  // IEND
  while (out.size() + tail + 12 < size) {
    const std::size_t room = size - out.size() - tail - 12;
    data.resize(std::min<std::size_t>(room, 65536));
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const std::uint64_t word = random.next();
      std::memcpy(data.data() + i, &word, std::min<std::size_t>(8, data.size() - i));
    }
    chunk(out, "IDAT", data.data(), data.size());
  }
  chunk(out, "IEND", nullptr, 0);
}

struct Placed {
  std::uint64_t offset;
  std::uint64_t size;
  bool jpeg;
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Photos of 2 to 6 MB, each from a cluster start, the slack left zero as a fresh card has it.
std::vector<Placed> generate(int fd, std::uint64_t atLeast) {
  Random random{20240305};
  std::vector<Placed> placed;
  Bytes file;
  const Bytes zeros(kCluster, 0);
  std::uint64_t offset = 0;
  while (offset < atLeast) {
    const bool jpeg = random.below(10) < 7;
    const std::size_t size = 2'000'000 + random.below(4'000'000);
    if (jpeg) {
      makeJpeg(file, size, random);
    } else {
      makePng(file, size, random);
    }
    if (!writeAll(fd, file.data(), file.size())) return {};
    placed.push_back({offset, file.size(), jpeg});
    offset += file.size();
    const std::uint64_t slack = (kCluster - offset % kCluster) % kCluster;
    if (!writeAll(fd, zeros.data(), slack)) return {};
    offset += slack;
  }
  return placed;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t plainRead(int fd, std::uint64_t length, std::uint64_t* reads) {
  static Bytes buffer(kChunk);
  std::uint64_t total = 0;
  for (std::uint64_t at = 0; at < length; at += kChunk) {
    const ssize_t got = ::pread(fd, buffer.data(), std::min(kChunk, length - at), static_cast<off_t>(at));
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    if (reads != nullptr) ++*reads;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::vector<Placed> placed;
  bool generated = false;
  if (argc > 1) {
    path = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrune-carve-bench-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    std::printf("generating a 1 GiB image of JPEGs and PNGs in %s ...\n", path.c_str());
    placed = generate(fd, kGiB);
    ::close(fd);
    generated = true;
    if (placed.empty()) {
      std::fprintf(stderr, "could not write the image\n");
      ::unlink(path.c_str());
      return 1;
    }
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  const double mb = static_cast<double>(length) / 1e6;

  // Warm: both measurements then read from the page cache.
  plainRead(fd, length, nullptr);

  auto start = Clock::now();
  std::uint64_t plainReads = 0;
  plainRead(fd, length, &plainReads);
  const double plainSeconds = seconds(start);

  auto preads = std::make_shared<std::atomic<std::uint64_t>>(0);
  kestrune::DescriptorReadOperations counting{
      .pread = [preads](int descriptor, void* buffer, std::size_t count, off_t offset) {
        preads->fetch_add(1, std::memory_order_relaxed);
        return ::pread(descriptor, buffer, count, offset);
      }};
  auto reader = std::make_shared<kestrune::DescriptorReader>(fd, length, false, 1, counting);
  auto runner = kestrune::LiveScanRunner::make(reader, [] { return true; });
  std::vector<Placed> carved;
  std::uint64_t clean = 0;
  start = Clock::now();
  const auto result = runner->run({}, {.found = [&](std::vector<kestrune::SharedRecoveredFile> batch) {
                                         for (const auto& file : batch) {
                                           carved.push_back({file->deviceOffset, file->size, file->ext == "jpg"});
                                           if (file->structuralClean) ++clean;
                                         }
                                       }});
  const double carveSeconds = seconds(start);
  ::close(fd);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  if (!result) {
    std::fprintf(stderr, "carve failed: %s\n", result.error().description().c_str());
  }
  const double carveRate = mb / carveSeconds;
  const double plainRate = mb / plainSeconds;
  const double gib = static_cast<double>(length) / static_cast<double>(kGiB);
  std::printf("image: %.1f MB (%s), warm page cache (read once before timing)\n", mb,
              generated ? "generated" : "given");
  std::printf("plain pread, 8 MiB chunks : %8.1f MB/s  (%.0f reads/GiB)\n", plainRate,
              static_cast<double>(plainReads) / gib);
  std::printf("carve                     : %8.1f MB/s  (%.0f reads/GiB)\n", carveRate,
              static_cast<double>(preads->load()) / gib);
  std::printf("carve / plain             : %8.2f\n", carveRate / plainRate);
  std::printf("files carved              : %zu (%llu structurally clean)\n", carved.size(),
              static_cast<unsigned long long>(clean));
  std::printf("peak RSS                  : %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  int status = result ? 0 : 1;
  if (generated) {
    const bool exact = carved.size() == placed.size() &&
                       std::equal(carved.begin(), carved.end(), placed.begin(), [](const Placed& a, const Placed& b) {
                         return a.offset == b.offset && a.size == b.size && a.jpeg == b.jpeg;
                       });
    std::printf("check                     : %zu written, %s\n", placed.size(),
                exact ? "every one carved at its offset with its exact size" : "MISMATCH");
    if (!exact) status = 1;
    ::unlink(path.c_str());
  }
  return status;
}
