/*
 * Writes and reads the binary frame of a fitted model. serialize builds the JSON body with
 * write_model_json, puts the magic, the version and the body length before it and seals header and
 * body with a CRC-32C. deserialize undoes this in a fixed order: size, magic, version, length
 * extents, checksum, JSON decoding and, last, check_loaded_model. Each check relies on the ones
 * before it, so each read stays within the buffer. Every failure becomes one InvalidParameter with
 * the common prefix.
 */
#include "persistence/frame.hpp"

#include <cstdio>
#include <limits>
#include <variant>

#include "persistence/crc32c.hpp"
#include "persistence/model_checks.hpp"
#include "persistence/model_json.hpp"

namespace zelki::persistence {

namespace {

// The magic fills bytes 0 to 4, so the u32 version sits at bytes 5 to 8 and the u64 length at
// bytes 9 to 16, which ends at kHeaderSize = 17.
constexpr std::size_t kVersionOffset = 5;
constexpr std::size_t kLengthOffset = 9;

// Least significant byte first: value 2 with 4 bytes appends 02 00 00 00.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Walks from the highest byte down, so the byte at `offset` ends up least significant; the caller
// must have checked that offset + bytes lies within the buffer.
std::uint64_t read_le(std::string_view buffer, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(buffer[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

// "[90, 69, 76, 75, 73]": the bytes as unsigned decimal values.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

InvalidParameter deserialize_error(const std::string& detail) {
  return InvalidParameter{"FittedGam::deserialize: " + detail};
}

// Eleven chars hold "0x", eight hex digits and the terminator.
std::string hex32(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::string serialize(const fit::FittedGam& model) {
  const std::string body = write_model_json(model);
  std::string frame;
  frame.reserve(kHeaderSize + body.size() + kChecksumSize);
  frame += kMagic;
  append_le(frame, kFormatVersion, 4);
  append_le(frame, body.size(), 8);
  frame += body;
  // The checksum is taken over everything appended so far (header and body), so it must come last.
  append_le(frame, crc32c(frame), 4);
  return frame;
}

Result<fit::FittedGam> deserialize(std::string_view buffer) {
  if (buffer.size() < kHeaderSize) {
    return deserialize_error("buffer too short (" + std::to_string(buffer.size()) + " < " +
                             std::to_string(kHeaderSize) + " header bytes)");
  }
  if (buffer.substr(0, kMagic.size()) != kMagic) {
    return deserialize_error("bad magic; expected " + byte_list(kMagic) + ", got " +
                             byte_list(buffer.substr(0, kMagic.size())));
  }
  // Safe to read because the buffer holds at least the 17 header bytes.
  const std::uint64_t version = read_le(buffer, kVersionOffset, 4);
  if (version < kFirstFormatVersion || version > kFormatVersion) {
    return deserialize_error("unsupported format_version=" + std::to_string(version) +
                             " (this build expects " + std::to_string(kFirstFormatVersion) +
                             " or " + std::to_string(kFormatVersion) +
                             "). Re-serialize with a matching zelki release, or roll a migration.");
  }
  // Version 1 frames carry no checksum, so nothing follows their body.
  const std::size_t trailer = version >= 2 ? kChecksumSize : 0;
  const std::uint64_t length = read_le(buffer, kLengthOffset, 8);
  // Without this guard, a length near 2^64 could wrap length + trailer to a small sum and slip
  // past the truncation check.
  if (length > std::numeric_limits<std::uint64_t>::max() - kHeaderSize - trailer) {  // wraps
    return deserialize_error("length overflow");
  }
  // Cannot underflow: the size is at least kHeaderSize here.
  const std::size_t available = buffer.size() - kHeaderSize;
  if (available < length + trailer) {
    return deserialize_error(
        "truncated body (have " + std::to_string(available) + " bytes, header says " +
        std::to_string(length) + " payload bytes" +
        (trailer > 0 ? " and a " + std::to_string(trailer) + "-byte checksum" : std::string()) +
        " follow the " + std::to_string(kHeaderSize) + "-byte header)");
  }
  // A frame is exactly as long as its header says: anything after it is not part of the model,
  // and accepting it would let a damaged length field go unnoticed.
  if (available > length + trailer) {
    return deserialize_error(std::to_string(available - length - trailer) +
                             " trailing bytes after the " +
                             std::to_string(kHeaderSize + length + trailer) + "-byte frame");
  }
  if (trailer > 0) {
    const std::size_t sealed = kHeaderSize + length;
    // Reading 4 bytes at `sealed` stays in bounds because the frame length was just checked to be
    // exact.
    const auto stored = static_cast<std::uint32_t>(read_le(buffer, sealed, 4));
    const std::uint32_t computed = crc32c(buffer.substr(0, sealed));
    if (stored != computed) {
      return deserialize_error("checksum mismatch (stored crc32c " + hex32(stored) + ", computed " +
                               hex32(computed) + "): the frame is corrupt");
    }
  }
  // Only the body goes to the JSON reader, without the header or the checksum.
  auto read = read_model_json(buffer.substr(kHeaderSize, length));
  if (auto* error = std::get_if<JsonError>(&read)) {
    return deserialize_error("JSON decode failed at byte " + std::to_string(error->column) + ": " +
                             error->message + " at line " + std::to_string(error->line) +
                             " column " + std::to_string(error->column));
  }
  fit::FittedGam model = std::get<fit::FittedGam>(std::move(read));
  // The consistency message is passed on under the deserialize prefix.
  if (Status consistent = check_loaded_model(model); !consistent.has_value()) {
    return deserialize_error(std::get<InvalidParameter>(consistent.error()).message);
  }
  return model;
}

}  // namespace zelki::persistence
