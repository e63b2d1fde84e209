// CRC-32C (the Castagnoli polynomial of iSCSI and ext4), the checksum that seals a saved model.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelki::persistence {

// The CRC-32C of the bytes: reflected polynomial 0x82F63B78, initial value and final xor
// 0xFFFFFFFF, so crc32c("123456789") = 0xE3069283. It detects every burst of up to 32 flipped bits
// and every odd number of flips.
std::uint32_t crc32c(std::string_view bytes);

}  // namespace zelki::persistence
