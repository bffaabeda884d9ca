#pragma once
// What the results screens show of a photo's camera tags, and whether the photo is whole:
// the rules that turn raw Exif texts into a camera name, a serial and a capture date, and the
// integrity signal drawn from the photo's own structure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode_service/photo_byte_source.hpp"
#include "formats/exif_reader.hpp"

namespace kestrune {

struct CameraProperties {
  std::optional<double> date;  // seconds since 1970
  std::optional<std::string> model;
  std::optional<std::string> serial;
};

// White space and line breaks off both ends.
std::string trimmedText(std::string_view text);

// "yyyy:MM:dd HH:mm:ss" and nothing else, read in the process's local time zone (loaded
// before the sandbox closed the filesystem).
std::optional<double> parseExifDate(std::string_view text);

std::optional<std::string> cameraName(const std::optional<std::string>& make, const std::optional<std::string>& model);

// The original capture date first, then the file's date; make and model into a camera name.
CameraProperties cameraProperties(const ExifFields& fields);

// The structural family of the bytes, by their own magic, whatever the extension says.
enum class PhotoContainer { unknown, jpeg, png, tiff, heif, cr3, raf };
BlockReadResult<PhotoContainer> sniffContainer(BlockReader& reader);

// 2 when the photo's structure ends within its size, 1 when an image is there but cut short or
// of unknown size, 0 when the bytes hold no image. Read errors are passed on.
BlockReadResult<std::int8_t> integritySignal(BlockReader& reader, PhotoContainer container, std::string_view ext);

// The lower-cased extension's entry in the table of photo kinds the service knows.
std::optional<std::string_view> utiHint(std::string_view ext);
bool isCameraRawExtension(std::string_view ext);

}  // namespace kestrune
