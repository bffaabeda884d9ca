#pragma once
// Puts HEIC tiles together into one grid image, the way phones and cameras store their photos:
// one hidden coded image per tile and a derived "grid" item, the primary one, that lays them
// out and crops to the photo's size. heif-enc of this Debian release writes one coded image per
// file and no grids, so each tile is encoded by heif-enc on its own and only the container is
// rewritten here: the tiles' coded bytes and their properties are copied unchanged.
// Header-only so that the decode benchmark can make its grid photos too.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

class HeifGridBuilder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // `tiles` are heif-enc files, row by row, all of one tile size; the grid is cropped to
  // width × height. Nothing when a tile is not a single-image file this reader understands.
  static std::optional<Bytes> assemble(const std::vector<Bytes>& tiles, std::uint32_t columns, std::uint32_t rows,
                                       std::uint32_t width, std::uint32_t height) {
    if (tiles.empty() || tiles.size() != std::size_t{columns} * rows || columns > 256 || rows > 256) return {};
    HeifGridBuilder b;
    for (const Bytes& file : tiles) {
      auto tile = parse(file);
      if (!tile) return std::nullopt;
      b.tiles_.push_back(std::move(*tile));
    }
    return b.write(columns, rows, width, height);
  }

 private:
  struct Box {
    std::string type;
    std::size_t payload = 0;  // offset of the payload in the file
    std::size_t length = 0;   // payload bytes
  };
  struct Tile {
    Bytes coded;                                     // the item's bytes, extents joined
    std::vector<std::pair<Bytes, bool>> properties;  // whole property boxes, essential flag
  };

  static std::uint64_t be(const Bytes& b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
    return v;
  }

  static std::vector<Box> children(const Bytes& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    std::size_t at = from;
    while (at + 8 <= to) {
      std::uint64_t size = be(b, at, 4);
      std::size_t header = 8;
      if (size == 1) {
        size = be(b, at + 8, 8);
        header = 16;
      } else if (size == 0) {
        size = to - at;
      }
      if (size < header || size > to - at) break;
      out.push_back({std::string(reinterpret_cast<const char*>(b.data() + at + 4), 4), at + header,
                     static_cast<std::size_t>(size) - header});
      at += static_cast<std::size_t>(size);
    }
    return out;
  }

  static const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes) {
      if (box.type == type) return &box;
    }
    return nullptr;
  }

  static std::optional<Tile> parse(const Bytes& file) {
    const auto top = children(file, 0, file.size());
    const Box* meta = find(top, "meta");
    if (meta == nullptr || meta->length < 4) return std::nullopt;
    const auto inMeta = children(file, meta->payload + 4, meta->payload + meta->length);
    const Box* pitm = find(inMeta, "pitm");
    const Box* iloc = find(inMeta, "iloc");
    const Box* iprp = find(inMeta, "iprp");
    if (pitm == nullptr || iloc == nullptr || iprp == nullptr) return std::nullopt;
    const std::uint64_t primary = be(file, pitm->payload + 4, file[pitm->payload] == 0 ? 2 : 4);

    Tile tile;
    // Item locations: version 0 or 1, construction method 0 (bytes in this file).
    std::size_t at = iloc->payload;
    const unsigned version = file[at];
    at += 4;
    const unsigned sizes = static_cast<unsigned>(be(file, at, 2));
    at += 2;
    const unsigned offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
    const unsigned indexSize = version >= 1 ? sizes & 15 : 0;
    const std::size_t idSize = version < 2 ? 2 : 4;
    const std::uint64_t count = be(file, at, idSize);
    at += idSize;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t id = be(file, at, idSize);
      at += idSize;
      if (version >= 1) {
        if ((be(file, at, 2) & 15) != 0) return std::nullopt;
        at += 2;
      }
      at += 2;  // data reference
      const std::uint64_t base = baseSize == 0 ? 0 : be(file, at, baseSize);
      at += baseSize;
      const std::uint64_t extents = be(file, at, 2);
      at += 2;
      for (std::uint64_t e = 0; e < extents; ++e) {
        at += indexSize;
        const std::uint64_t offset = offsetSize == 0 ? 0 : be(file, at, offsetSize);
        at += offsetSize;
        const std::uint64_t length = lengthSize == 0 ? 0 : be(file, at, lengthSize);
        at += lengthSize;
        if (id != primary) continue;
        if (base + offset + length > file.size()) return std::nullopt;
        tile.coded.insert(tile.coded.end(), file.begin() + static_cast<long>(base + offset),
                          file.begin() + static_cast<long>(base + offset + length));
      }
    }
    if (tile.coded.empty()) return std::nullopt;

    // The primary item's properties, copied whole.
    const auto inIprp = children(file, iprp->payload, iprp->payload + iprp->length);
    const Box* ipco = find(inIprp, "ipco");
    const Box* ipma = find(inIprp, "ipma");
    if (ipco == nullptr || ipma == nullptr) return std::nullopt;
    const auto properties = children(file, ipco->payload, ipco->payload + ipco->length);
    at = ipma->payload;
    const unsigned ipmaVersion = file[at];
    const bool wide = (file[at + 3] & 1) != 0;
    at += 4;
    const std::uint64_t entries = be(file, at, 4);
    at += 4;
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t id = be(file, at, ipmaVersion < 1 ? 2 : 4);
      at += ipmaVersion < 1 ? 2 : 4;
      const unsigned associations = file[at++];
      for (unsigned k = 0; k < associations; ++k) {
        const std::uint64_t raw = be(file, at, wide ? 2 : 1);
        at += wide ? 2 : 1;
        const bool essential = (raw >> (wide ? 15 : 7)) != 0;
        const std::uint64_t index = raw & (wide ? 0x7FFF : 0x7F);
        if (id != primary || index == 0 || index > properties.size()) continue;
        const Box& p = properties[index - 1];
        const std::size_t start = p.payload - 8;
        tile.properties.emplace_back(
            Bytes(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(p.payload + p.length)),
            essential);
      }
    }
    return tile;
  }

  // --- writing ---

  static void put(Bytes& b, std::uint64_t value, std::size_t width) {
    // Fields wider than the value are zero-padded at the front.
    for (std::size_t i = width; i-- > 0;) b.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
  }
  static void put(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }
  static Bytes box(std::string_view type, const Bytes& payload) {
    Bytes b;
    put(b, payload.size() + 8, 4);
    put(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  static Bytes fullBox(std::string_view type, unsigned version, unsigned flags, const Bytes& payload) {
    Bytes inner;
    put(inner, version, 1);
    put(inner, flags, 3);
    inner.insert(inner.end(), payload.begin(), payload.end());
    return box(type, inner);
  }

  std::optional<Bytes> write(std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
    const std::size_t n = tiles_.size();
    const std::uint32_t gridId = static_cast<std::uint32_t>(n) + 1;  // tiles are 1…n

    // Shared property boxes: identical tiles share one hvcC and one ispe.
    std::vector<Bytes> properties;
    auto indexOf = [&](const Bytes& p) {
      const auto found = std::find(properties.begin(), properties.end(), p);
      if (found != properties.end()) return static_cast<std::uint32_t>(found - properties.begin()) + 1;
      properties.push_back(p);
      return static_cast<std::uint32_t>(properties.size());
    };
    std::vector<std::vector<std::pair<std::uint32_t, bool>>> associations(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [p, essential] : tiles_[i].properties) associations[i].push_back({indexOf(p), essential});
    }
    Bytes gridSize;
    put(gridSize, 0, 4);
    put(gridSize, width, 4);
    put(gridSize, height, 4);
    associations[n].push_back({indexOf(fullBox("ispe", 0, 0, Bytes(gridSize.begin() + 4, gridSize.end()))), false});
    // The colour of the first tile (if it names one) belongs to the whole picture.
    for (const auto& [p, essential] : tiles_[0].properties) {
      if (p.size() >= 8 && std::memcmp(p.data() + 4, "colr", 4) == 0) associations[n].push_back({indexOf(p), false});
    }

    Bytes hdlr;
    put(hdlr, 0, 4);
    put(hdlr, "pict");
    put(hdlr, 0, 12);
    put(hdlr, 0, 1);
    Bytes pitm;
    put(pitm, gridId, 2);

    Bytes iinf;
    put(iinf, n + 1, 2);
    for (std::size_t i = 0; i <= n; ++i) {
      Bytes infe;
      put(infe, i + 1, 2);
      put(infe, 0, 2);
      put(infe, i < n ? "hvc1" : "grid");
      put(infe, 0, 1);
      // Tiles are hidden: only the grid is a picture of its own.
      const Bytes entry = fullBox("infe", 2, i < n ? 1 : 0, infe);
      iinf.insert(iinf.end(), entry.begin(), entry.end());
    }

    Bytes dimg;
    put(dimg, gridId, 2);
    put(dimg, n, 2);
    for (std::size_t i = 0; i < n; ++i) put(dimg, i + 1, 2);
    const Bytes iref = fullBox("iref", 0, 0, box("dimg", dimg));

    Bytes ipco;
    for (const Bytes& p : properties) ipco.insert(ipco.end(), p.begin(), p.end());
    Bytes ipma;
    put(ipma, n + 1, 4);
    for (std::size_t i = 0; i <= n; ++i) {
      put(ipma, i + 1, 2);
      put(ipma, associations[i].size(), 1);
      for (const auto& [index, essential] : associations[i]) put(ipma, (essential ? 0x8000u : 0u) | index, 2);
    }
    Bytes iprp = box("ipco", ipco);
    const Bytes ipmaBox = fullBox("ipma", 0, 1, ipma);
    iprp.insert(iprp.end(), ipmaBox.begin(), ipmaBox.end());
    iprp = box("iprp", iprp);

    // The grid's own description: 16-bit sizes when they fit.
    Bytes grid;
    const bool large = width > 0xFFFF || height > 0xFFFF;
    put(grid, 0, 1);
    put(grid, large ? 1 : 0, 1);
    put(grid, rows - 1, 1);
    put(grid, columns - 1, 1);
    put(grid, width, large ? 4 : 2);
    put(grid, height, large ? 4 : 2);

    // Item locations point into the media data box, which follows the metadata; its size does
    // not depend on the offsets (4 bytes each), so it is laid out once with zeros first.
    auto ilocFor = [&](std::uint64_t dataStart) {
      Bytes iloc;
      put(iloc, 0x4400, 2);  // offsets and lengths of 4 bytes, no base offset
      put(iloc, n + 1, 2);
      std::uint64_t at = dataStart;
      for (std::size_t i = 0; i <= n; ++i) {
        const std::uint64_t length = i < n ? tiles_[i].coded.size() : grid.size();
        put(iloc, i + 1, 2);
        put(iloc, 0, 2);  // data reference
        put(iloc, 1, 2);  // one extent
        put(iloc, at, 4);
        put(iloc, length, 4);
        at += length;
      }
      return fullBox("iloc", 0, 0, iloc);
    };
    auto metaFor = [&](std::uint64_t dataStart) {
      Bytes meta;
      for (const Bytes& part : {fullBox("hdlr", 0, 0, hdlr), fullBox("pitm", 0, 0, pitm), ilocFor(dataStart),
                                fullBox("iinf", 0, 0, iinf), iref, iprp}) {
        meta.insert(meta.end(), part.begin(), part.end());
      }
      return fullBox("meta", 0, 0, meta);
    };
    Bytes ftyp;
    put(ftyp, "heic");
    put(ftyp, 0, 4);
    put(ftyp, "mif1heicmiaf");
    Bytes out = box("ftyp", ftyp);
    const std::uint64_t dataStart = out.size() + metaFor(0).size() + 16;  // mdat with a 64-bit size
    const Bytes meta = metaFor(dataStart);
    out.insert(out.end(), meta.begin(), meta.end());
    std::uint64_t mdatSize = 16 + grid.size();
    for (const Tile& t : tiles_) mdatSize += t.coded.size();
    if (dataStart + mdatSize > 0xFFFFFFFFu) return std::nullopt;
    put(out, 1, 4);
    put(out, "mdat");
    put(out, mdatSize, 8);
    for (const Tile& t : tiles_) out.insert(out.end(), t.coded.begin(), t.coded.end());
    out.insert(out.end(), grid.begin(), grid.end());
    return out;
  }

  std::vector<Tile> tiles_;
};

}  // namespace kestrune::testing
