#pragma once

#include "ConnectionCheck.h"

namespace movaro::runner {

class HelperClient;
class HelperClock;

// The helper probe's view of the installed helper, through the helper client.
HelperProbeSources helperProbeSources(HelperClient& client, const HelperClock& clock);

}  // namespace movaro::runner
