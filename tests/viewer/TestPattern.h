#pragma once

// A picture for the video path that survives encoding and scaling well
// enough to be recognised by its colours: four quadrants, red, green, blue
// and white clockwise from the top left, optionally turned by `turn`
// quadrants (each turn moves every colour one quadrant on, clockwise).

#include "core/VideoFrame.h"

#include <QColor>
#include <QImage>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

namespace qm::test {

enum class PatternColor { red, green, blue, white };

struct Yuv {
  uint8_t y, u, v;
};
// BT.601 limited range, as the converters use.
inline constexpr std::array<Yuv, 4> kPatternYuv{
    {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}}};
inline constexpr std::array<QRgb, 4> kPatternRgb{{0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff}};

// The colour in quadrant q (0 top left, 1 top right, 2 bottom right, 3 bottom left).
inline PatternColor patternColorAt(int quadrant, int turn = 0) {
  return PatternColor(((quadrant - turn) % 4 + 4) % 4);
}

inline std::shared_ptr<I420Frame> patternFrame(int width, int height, int turn = 0, qint64 timestampUs = 0) {
  auto f = I420Frame::allocate(width, height);
  auto quadrant = [&](int x, int y) {
    return x < width / 2 ? (y < height / 2 ? 0 : 3) : (y < height / 2 ? 1 : 2);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f->y[size_t(y) * f->strideY + x] = kPatternYuv[int(patternColorAt(quadrant(x, y), turn))].y;
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      const Yuv c = kPatternYuv[int(patternColorAt(quadrant(2 * x, 2 * y), turn))];
      f->u[size_t(y) * f->strideU + x] = c.u;
      f->v[size_t(y) * f->strideV + x] = c.v;
    }
  }
  f->timestampUs = timestampUs;
  return f;
}

// Which pattern colour a pixel shows, or none (black bands, edges, noise).
inline std::optional<PatternColor> classify(QRgb pixel, int tolerance = 60) {
  for (int i = 0; i < 4; ++i) {
    const QRgb c = kPatternRgb[i];
    if (std::abs(qRed(pixel) - qRed(c)) <= tolerance && std::abs(qGreen(pixel) - qGreen(c)) <= tolerance &&
        std::abs(qBlue(pixel) - qBlue(c)) <= tolerance)
      return PatternColor(i);
  }
  return std::nullopt;
}

inline bool isBlack(QRgb pixel, int tolerance = 24) {
  return qRed(pixel) <= tolerance && qGreen(pixel) <= tolerance && qBlue(pixel) <= tolerance;
}

}  // namespace qm::test
