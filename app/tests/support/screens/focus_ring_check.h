#pragma once

#include <algorithm>
#include <cstdlib>

#include <QColor>
#include <QImage>
#include <QString>

namespace movaro::test {

// How much of a control's outline a focus ring marks, read from two frames of it: with the focus
// and without. A pixel counts when one channel moved by at least `visible` of 255. For each side,
// the share of the positions along it that have such a pixel within `band` pixels of the edge;
// the smallest share is returned, so four marked corners give almost nothing.
inline double ringCover(const QImage& focusedFrame, const QImage& plainFrame, int band = 6, int visible = 48) {
  const QImage a = focusedFrame.convertToFormat(QImage::Format_ARGB32);
  const QImage b = plainFrame.convertToFormat(QImage::Format_ARGB32);
  if (a.size() != b.size() || a.isNull()) return 0;
  const int w = a.width();
  const int h = a.height();
  const auto moved = [&](int x, int y) {
    const QRgb p = a.pixel(x, y);
    const QRgb q = b.pixel(x, y);
    const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
                            std::abs(qAlpha(p) - qAlpha(q))});
    return d >= visible;
  };
  const int depth = std::min({band, w, h});
  int left = 0, right = 0, top = 0, bottom = 0;
  for (int y = 0; y < h; ++y) {
    bool l = false, r = false;
    for (int d = 0; d < depth; ++d) {
      l = l || moved(d, y);
      r = r || moved(w - 1 - d, y);
    }
    left += l;
    right += r;
  }
  for (int x = 0; x < w; ++x) {
    bool t = false, u = false;
    for (int d = 0; d < depth; ++d) {
      t = t || moved(x, d);
      u = u || moved(x, h - 1 - d);
    }
    top += t;
    bottom += u;
  }
  return std::min({left / double(h), right / double(h), top / double(w), bottom / double(w)});
}

// A ring a person can see goes round the control: at least this share of each side.
constexpr double kRingCover = 0.3;

}  // namespace movaro::test
