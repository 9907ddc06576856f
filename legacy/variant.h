#pragma once
// The one switch between the two programs built from this tree. Code tests
// Is_Legacy as a constant (`if constexpr`, plain conditions, ternaries);
// ZANTHER_LEGACY is read nowhere else.
#ifndef ZANTHER_LEGACY
#error "ZANTHER_LEGACY must be defined by the build (0 or 1)"
#endif

inline constexpr bool Is_Legacy = ZANTHER_LEGACY != 0;
