#pragma once

class QScrollBar;

namespace movaro {

struct MovaroColors;

// A slim scroll bar in the palette's colours instead of the platform's: a rounded handle on a
// clear track, without arrow buttons. `endInset` keeps the track clear of rounded corners above
// and below it.
void restyleThinScrollBar(QScrollBar* bar, const MovaroColors& colors, int endInset = 2);

}  // namespace movaro
