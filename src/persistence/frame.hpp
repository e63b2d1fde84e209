// The saved form of a fitted model: a 17-byte header (magic "ZELKI", little-endian u32 format
// version, little-endian u64 body length), the compact JSON body and, from format version 2 on, a
// little-endian u32 CRC-32C of the header and body, so that a flipped bit is refused on loading
// instead of changing predictions. Version 1 frames (no checksum) are still read. Members added
// to the body since (the family) are optional, so they need no new version: see model_json.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::persistence {

inline constexpr std::string_view kMagic = "ZELKI";
// The version written, and the oldest one read.
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kFirstFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 17;
inline constexpr std::size_t kChecksumSize = 4;

// The frame of a model; exactly kHeaderSize + body length + kChecksumSize bytes. Writing cannot
// fail: every value has a spelling (non-finite floats are written as null).
std::string serialize(const fit::FittedGam& model);

// Rebuilds a model from a frame of version 1 or 2. The buffer is untrusted: every length and
// extent is checked against the bytes actually present before it is used, the checksum of a
// version 2 frame must match, no byte may follow the frame, and the model read must pass
// check_loaded_model. Any failure is InvalidParameter with a message prefixed
// "FittedGam::deserialize: ".
Result<fit::FittedGam> deserialize(std::string_view buffer);

}  // namespace zelki::persistence
