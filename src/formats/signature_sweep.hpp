#pragma once
// Looks for another photo's signature on a 512-byte boundary inside the parts of a file that
// hold its own image data. A camera writes every file from a sector start, so such a
// signature means this file was cut short and the rest of its sectors were written over by
// later photos: the file ends there, whatever its header says. The places where a format
// embeds a photo of its own (a thumbnail, a preview) are left out by the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "shared/block_reader.hpp"

namespace kestrune {

struct SignatureSweep {
  // Absolute offsets, `end` past the last byte.
  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };

  struct Outcome {
    // Where the first foreign signature starts; none when the watched parts are free of one.
    std::optional<std::uint64_t> hit;
    // False when a read failed or came back short: nothing is known then.
    bool readable = true;
  };

  static constexpr std::uint64_t kSector = 512;
  // The bytes read at once; the source's own read-ahead makes larger reads pointless.
  static constexpr std::uint64_t kWindow = 262'144;

  // Whether the file's own structure beside a named photo place shows the file whole there
  // (the item after it holds what the file says it holds); a failed read is passed on.
  using Vouch = std::function<BlockReadResult<bool>(const Range& place)>;

  // Sector starts inside `watched`, past `fileStart`. Three kinds of place are the file's own:
  // `photos`, each named as a photo in its own right (a preview, a thumbnail), passed over when
  // what lies there is what the file names (`ownPhotos`); `holders` (maker notes, the maker's
  // boxes), inside which a signature counts only when it starts a whole photo that ends inside
  // the holder; and `excused`, structures of the file's own that the caller has checked (an
  // Exif block's TIFF header), passed over unread. A photo that overwrote this file is larger
  // than any such place, or cut by its end, or of another length than the place names.
  static Outcome find(BlockReader& reader, std::uint64_t fileStart, std::vector<Range> watched,
                      std::vector<Range> holders, std::vector<Range> photos = {}, std::vector<Range> excused = {},
                      const Vouch& vouch = {});

  // The size of the whole photo that starts at `at` and ends within `room` bytes: a JPEG to
  // its end of image, a PNG to its end chunk, a TIFF's first directory with all it names.
  // None for anything else; a failed read is passed on.
  static BlockReadResult<std::optional<std::uint64_t>> embeddedSize(BlockReader& reader, std::uint64_t at,
                                                                    std::uint64_t room);

  // The named places that hold what the file names there: a whole photo that starts at the
  // place and ends at its end, or where only filler is left of it (0x00 or 0xFF: a maker
  // pads its previews to its own alignment), or anywhere inside it where `vouch` shows the
  // file whole beside the place (a maker may leave other bytes in a preview's slack). A
  // shorter photo is otherwise one written after this file was cut off, and the file ends at
  // it; a place that overlaps one looked at before is not looked at. Each place kept runs to
  // its named end; a failed read is passed on.
  static BlockReadResult<std::vector<Range>> ownPhotos(BlockReader& reader, std::vector<Range> photos,
                                                       const Vouch& vouch = {});
  // Whether [from, to) holds one filler byte over and over, 0x00 or 0xFF; bytes that are not
  // there are not filler.
  static BlockReadResult<bool> onlyFiller(BlockReader& reader, std::uint64_t from, std::uint64_t to);

  // `ranges` sorted and with overlapping or touching ones joined; empty ones dropped.
  static std::vector<Range> joined(std::vector<Range> ranges);
  // What of `watched` lies outside `excused`; both joined first.
  static std::vector<Range> without(std::vector<Range> watched, std::vector<Range> excused);
};

}  // namespace kestrune
