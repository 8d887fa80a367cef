// Precompiled for every target: the standard headers nearly every source includes. Large
// template libraries (JSON, coroutines) stay out: a precompiled header costs each source that
// does not use them more than it saves those that do.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
