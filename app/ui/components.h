#pragma once

// The shared building blocks of every screen.
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_fit_label.h"
#include "ui/movaro_glass.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_mark.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/section_label.h"
