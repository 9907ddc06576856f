#pragma once
#include "legacy/variant.h"

// Program version as the log banner and the start note show it.
inline constexpr const char* Program_Version = Is_Legacy ? "1.34.12.3" : "4.0.18.4";
// The four parts of the version, printed with "%1u%02u%02u%1u" as the
// Version_Number sent to the terminal in field w.
inline constexpr unsigned Version_Parts[4] = {Is_Legacy ? 1u : 4u, Is_Legacy ? 34u : 0u,
                                              Is_Legacy ? 12u : 18u, Is_Legacy ? 3u : 4u};
// The product text at the end of the legacy banner.
inline constexpr const char* Legacy_Product_Text = "OPI-Dravik bridge";

// Writes Version_Number ("400184" for 4.0.18.4, "134123" for 1.34.12.3)
// into out (capacity >= 8).
void Version_Number(char* out, unsigned cap);
