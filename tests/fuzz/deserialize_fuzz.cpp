// libFuzzer target: a frame is untrusted input. Whatever the bytes, deserialize must fail cleanly
// or give a model that predicts (probabilities too) or refuses, and that saves and reloads to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fit/category_probabilities.hpp"
#include "fit/inference.hpp"
#include "persistence/crc32c.hpp"
#include "persistence/frame.hpp"

namespace {

// Four columns, enough for every stored column index of a small additive or tensor model; the
// values span the knot ranges of typical fits and go beyond them.
zelki::Matrix fixed_x() {
  zelki::Matrix x(5, 4);
  x << 0.0, 0.1, 1.0, 2.0,   //
      0.25, 0.5, 0.75, 3.0,  //
      0.5, -1.0, 0.3, 1.0,   //
      1.0, 0.9, 0.0, 4.0,    //
      2.0, 0.4, 0.6, 0.0;
  return x;
}

// Load, predict, and check that a model that loads saves and reloads to the same bytes.
void exercise(std::string_view buffer) {
  static const zelki::Matrix x = fixed_x();
  auto model = zelki::persistence::deserialize(buffer);
  if (!model.has_value()) return;
  (void)zelki::fit::predict(*model, x);
  (void)zelki::fit::predict_proba_ci(*model, x, 0.95);
  const std::string frame = zelki::persistence::serialize(*model);
  auto again = zelki::persistence::deserialize(frame);
  if (!again.has_value() || zelki::persistence::serialize(*again) != frame) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  exercise(buffer);
  // A mutation of a sealed frame almost never keeps its checksum: re-sealed, the same bytes reach
  // the JSON reader and the load-time checks as well.
  constexpr std::size_t kChecksum = zelki::persistence::kChecksumSize;
  if (size >= zelki::persistence::kHeaderSize + kChecksum && data[5] == 2) {
    std::string resealed(buffer.substr(0, size - kChecksum));
    const std::uint32_t crc = zelki::persistence::crc32c(resealed);
    for (std::size_t i = 0; i < kChecksum; ++i)
      resealed.push_back(static_cast<char>(crc >> (8 * i)));
    exercise(resealed);
  }
  return 0;
}
