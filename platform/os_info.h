#pragma once
#include <cstddef>

// Reads PRETTY_NAME and VERSION_ID from the os-release file (each empty when
// absent). Returns false when the file cannot be read.
bool Plat_Os_Release(char* pretty, size_t pretty_cap, char* version, size_t version_cap);
// The kernel release from uname; empty when unknown.
void Plat_Kernel_Release(char* out, size_t cap);
// Tests point the os-release file elsewhere; nullptr restores the default.
void Plat_Set_Os_Release_Path(const char* path);
