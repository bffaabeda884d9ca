#pragma once
// A reader over bytes in memory, for tests of everything that reads a source.

#include <cstdint>
#include <memory>
#include <optional>

#include "shared/block_reader.hpp"

namespace kestrune::testing {

class MemoryReader final : public BlockReader {
 public:
  // `reportedLength` replaces the length the reader reports (reads still serve exactly the
  // bytes held), to model a source whose reported size differs from what it yields.
  explicit MemoryReader(Bytes data, std::optional<std::uint64_t> reportedLength = std::nullopt,
                        std::int64_t alignment = 1);

  static std::shared_ptr<MemoryReader> make(Bytes data, std::optional<std::uint64_t> reportedLength = std::nullopt,
                                            std::int64_t alignment = 1) {
    return std::make_shared<MemoryReader>(std::move(data), reportedLength, alignment);
  }

  std::uint64_t length() const override;
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return alignment_; }

  const Bytes& data() const { return data_; }

 private:
  const Bytes data_;
  const std::optional<std::uint64_t> reportedLength_;
  const std::int64_t alignment_;
};

// `count` bytes in which every byte depends on its index and the seed, so a slice read from
// the wrong offset differs from the expected one.
Bytes patternedBytes(std::size_t count, std::uint32_t seed = 0);

}  // namespace kestrune::testing
