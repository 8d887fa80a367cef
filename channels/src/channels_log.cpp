/*
 * Defines the lcChannels logging category under the name "movaro.channels".
 */
#include "channels_log.h"

namespace movaro::channels {
Q_LOGGING_CATEGORY(lcChannels, "movaro.channels")
}
