#include "common/row_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelki {
namespace {

// Blocks below and above the size that is mapped on its own (64 MiB) hold what is written to them
// in full, are aligned for doubles, and vectors on them copy and grow as any vector does.
TEST(RowBufferTest, SmallAndMappedBlocksHoldTheirValues) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{1000}, std::size_t{9} << 20}) {
    std::vector<double, RowBufferAllocator<double>> values(count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % alignof(double), 0u);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<double>(i);
    const auto copy = values;
    values.resize(count + (std::size_t{1} << 20));
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(values[i], static_cast<double>(i)) << count;
      ASSERT_EQ(copy[i], static_cast<double>(i)) << count;
    }
    values.back() = -1.0;
    EXPECT_EQ(values.back(), -1.0);
  }
}

}  // namespace
}  // namespace zelki
