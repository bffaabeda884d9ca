/*
 * Reads small sysfs-style files and parses what they hold. readFile() reads a regular file up to a
 * cap; attribute() builds on it and trims trailing white space; number() parses an unsigned
 * decimal in full. Each returns an empty optional on failure, never a partial value.
 */
#include "platform/sysfs_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune::sysfs {

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct ::stat status {};
  // The check runs on the open descriptor, so the file tested is the one read. O_NONBLOCK at open
  // keeps a FIFO from blocking before this check refuses it.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  while (text.size() < limit) {
    const ssize_t count = posix::retryEINTR(
        [&] { return ::read(fd.get(), buffer.data(), std::min(buffer.size(), limit - text.size())); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<std::string> attribute(const std::filesystem::path& path) {
  auto text = readFile(path, kAttributeLimit);
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars refuses a sign and a value past 2^64-1; the end check refuses trailing text, so
  // "12\n" fails.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kestrune::sysfs
