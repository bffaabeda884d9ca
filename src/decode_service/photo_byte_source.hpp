#pragma once
// The bytes of one photo as the decoders see them: positional reads from the photo's start,
// over the device region or over a staged copy. Decoders never open a path: under the sandbox
// nothing but library folders can be opened.

#include <cstdint>
#include <memory>
#include <optional>

#include "decode_service/fd_region.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class PhotoByteSource {
 public:
  virtual ~PhotoByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Bytes delivered into `into`, 0…count; fewer only at the end or after a failed read.
  virtual std::int64_t read(std::uint8_t* into, std::uint64_t position, std::int64_t count) = 0;
  // Whether any read failed for a reason other than the end of the data.
  virtual bool failed() const = 0;
};

class RegionByteSource final : public PhotoByteSource {
 public:
  explicit RegionByteSource(std::shared_ptr<FDRegion> region) : region_(std::move(region)) {}
  std::uint64_t size() const override { return region_->size(); }
  std::int64_t read(std::uint8_t* into, std::uint64_t position, std::int64_t count) override {
    return region_->read(into, position, count);
  }
  bool failed() const override { return region_->readError().has_value(); }

 private:
  std::shared_ptr<FDRegion> region_;
};

// A staged copy: an open descriptor read positionally, never through its file position.
class DescriptorByteSource final : public PhotoByteSource {
 public:
  explicit DescriptorByteSource(int descriptor);
  std::uint64_t size() const override { return size_; }
  std::int64_t read(std::uint8_t* into, std::uint64_t position, std::int64_t count) override;
  bool failed() const override { return failed_; }

 private:
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// A photo held in memory (the built-in samples and tests).
class MemoryByteSource final : public PhotoByteSource {
 public:
  explicit MemoryByteSource(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::int64_t read(std::uint8_t* into, std::uint64_t position, std::int64_t count) override;
  bool failed() const override { return false; }

 private:
  ByteView bytes_;
};

// The same bytes as a BlockReader, for the format readers and sizers. A failed read of the
// source becomes a read error, so that no verdict is drawn from a partial read.
class PhotoBlockReader final : public BlockReader {
 public:
  explicit PhotoBlockReader(PhotoByteSource& source) : source_(source) {}
  std::uint64_t length() const override { return source_.size(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  PhotoByteSource& source_;
};

}  // namespace kestrune
