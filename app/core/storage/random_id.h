#pragma once

class QString;

namespace movaro {

// A new upper-case version 4 UUID ("3F2504E0-4F89-41D3-9A0C-0305E82C3301") from the secure
// random source. Throws std::runtime_error when the source cannot deliver.
QString randomId();

}  // namespace movaro
