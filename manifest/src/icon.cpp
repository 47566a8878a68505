// The default window icon, drawn at compile time: the suite's rounded square with a ring.
#include <array>
#include <cstdint>

#include "quarn/manifest/app_context.h"

namespace quarn::manifest {
namespace {

constexpr int kSize = 32;

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  // Distances in half-pixels from the centre, so the shape is symmetric on an even grid.
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int dx = 2 * x + 1 - kSize;
      const int dy = 2 * y + 1 - kSize;
      const int ax = dx < 0 ? -dx : dx;
      const int ay = dy < 0 ? -dy : dy;
      // Rounded square: corner radius 12 half-pixels, inset 2 half-pixels.
      constexpr int kEdge = kSize - 2;
      constexpr int kRadius = 12;
      bool inside = ax <= kEdge && ay <= kEdge;
      if (inside && ax > kEdge - kRadius && ay > kEdge - kRadius) {
        const int cx = ax - (kEdge - kRadius);
        const int cy = ay - (kEdge - kRadius);
        inside = cx * cx + cy * cy <= kRadius * kRadius;
      }
      const int r2 = dx * dx + dy * dy;
      const bool ring = r2 >= 12 * 12 && r2 <= 18 * 18;
      std::uint8_t* p = &px[static_cast<size_t>((y * kSize + x) * 4)];
      if (!inside) continue;  // transparent
      if (ring) {
        p[0] = 0xF4, p[1] = 0xF1, p[2] = 0xFF, p[3] = 0xFF;
      } else {
        p[0] = 0x4B, p[1] = 0x3A, p[2] = 0xC8, p[3] = 0xFF;
      }
    }
  }
  return px;
}

constexpr auto kIcon = draw_icon();
static_assert(kIcon.size() == 4096);

}  // namespace

WindowIcon default_window_icon() { return WindowIcon{kSize, kSize, kIcon}; }

}  // namespace quarn::manifest
