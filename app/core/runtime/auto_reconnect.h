#pragma once

namespace movaro {

class MovaroFailure;

// Whether an automatic reconnect episode goes on after one of its attempts failed with
// `failure`: not for failures that another try cannot mend.
bool continuesAutoReconnectAfter(const MovaroFailure& failure);

}  // namespace movaro
