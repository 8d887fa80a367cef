/*
 * Declares lcChannels for the library's qCWarning and qCDebug calls.
 */
#pragma once

#include <QLoggingCategory>

namespace movaro::channels {
Q_DECLARE_LOGGING_CATEGORY(lcChannels)
}
