#pragma once
// Which cluster follows which: the first allocation table of a located volume, read whole
// when small or in 4 KiB pieces when not. Two budgets (lookups and piece reads) keep a
// damaged or hostile table from making a walk read or loop without end. One table serves
// one walk, on the walk's thread.

#include <cstdint>
#include <limits>
#include <optional>

#include "filesystem/filesystem_walker.hpp"
#include "filesystem/volume_locator.hpp"

namespace kestrune {

class AllocationTable {
 public:
  struct Link {
    enum class Case {
      next,
      end,     // the chain ends normally here
      broken,  // free, bad or reserved marker, out of range, unreadable, or out of budget
    };
    Case which = Case::broken;
    std::uint32_t cluster = 0;  // for Case::next

    static Link next(std::uint32_t c) { return Link{Case::next, c}; }
    static Link end() { return Link{Case::end, 0}; }
    static Link broken() { return Link{Case::broken, 0}; }
    friend bool operator==(const Link&, const Link&) = default;
  };

  static constexpr std::uint64_t kPieceBytes = 4096;
  static constexpr std::uint64_t kResidentReadBytes = 8ull * 1024 * 1024;

  AllocationTable(FilesystemMedia media, FilesystemVolume volume, const FilesystemWalker::Limits& limits);

  // Spends one lookup.
  Link link(std::uint32_t after);

  // The raw entry, or none when it cannot be read. Spends no lookup, may spend a piece read.
  // A failed read is not passed on: the entry is simply unknown, and readFailed() tells the
  // walk that its listing may be incomplete.
  std::optional<std::uint32_t> entry(std::uint32_t cluster);

  void loadResident();

  // For callers that count their own lookups.
  bool spendLookup();
  bool exhausted() const { return exhausted_; }
  void markExhausted() { exhausted_ = true; }
  bool readFailed() const { return readFailed_; }

  std::uint64_t entryBytes() const { return entryBytes_; }
  std::uint64_t tableBytes() const { return tableBytes_; }
  bool resident() const { return resident_; }
  std::uint64_t lookupsRemaining() const { return lookupsRemaining_; }
  std::int64_t pieceReadsRemaining() const { return pieceReadsRemaining_; }

 private:
  FilesystemMedia media_;
  FilesystemVolume volume_;
  std::uint64_t entryBytes_;
  std::uint64_t tableBytes_;
  bool resident_;
  std::optional<Bytes> residentTable_;
  std::uint64_t pieceStart_ = std::numeric_limits<std::uint64_t>::max();
  Bytes piece_;
  std::uint64_t lookupsRemaining_;
  std::int64_t pieceReadsRemaining_;
  bool exhausted_ = false;
  bool readFailed_ = false;
};

}  // namespace kestrune
