#pragma once

namespace movaro {

// Registers how the shared components present themselves to assistive technology (headers,
// toggles, selected segment cells, the logo as an image, a row merged with its switch).
// Safe to call often; the registration happens once.
void ensureComponentAccessibility();

}  // namespace movaro
