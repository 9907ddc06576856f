/*
 * Prints the four version parts as digits, the middle two zero-padded.
 */
#include "shell/version.h"

#include <cstdio>

void Version_Number(char* out, unsigned cap) {
    snprintf(out, cap, "%1u%02u%02u%1u", Version_Parts[0], Version_Parts[1], Version_Parts[2],
             Version_Parts[3]);
}
