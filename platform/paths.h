#pragma once
// The program's own location. '/' is the separator; the root that the
// Windows program calls "C:\" is "/".

#include <cstddef>

// Full path of the running executable, read once from /proc/self/exe, at the
// first call (the program's entry makes it at once).
const char* Plat_Module_Path();
// Reads the link that names the running executable (/proc/self/exe) into buf
// (cap bytes, not ended); its length, or -1. Once the file has been replaced
// (a new build renamed over it), the system gives "<path> (deleted)"; tests
// put in a reader that does.
using Plat_Exe_Link_Fn = long (*)(char* buf, size_t cap);
extern Plat_Exe_Link_Fn Plat_Exe_Link;
// The executable's directory with a trailing '/'.
const char* Plat_Module_Dir();
// Tests put the program directory into a temporary folder; nullptr restores
// the real one.
void Plat_Set_Module_Dir(const char* dir);
// The root folder ("C:\" of the Windows program).
inline constexpr const char* Plat_Root_Dir = "/";
// Turns every '\' of a configured path into '/'.
void Plat_Normalize_Separators(char* path);
