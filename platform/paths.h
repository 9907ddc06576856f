#pragma once
// The program's own location. '/' is the separator; the root that the
// Windows program calls "C:\" is "/".

// Full path of the running executable, read once from /proc/self/exe.
const char* Plat_Module_Path();
// The executable's directory with a trailing '/'.
const char* Plat_Module_Dir();
// Tests put the program directory into a temporary folder; nullptr restores
// the real one.
void Plat_Set_Module_Dir(const char* dir);
// The root folder ("C:\" of the Windows program).
inline constexpr const char* Plat_Root_Dir = "/";
// Turns every '\' of a configured path into '/'.
void Plat_Normalize_Separators(char* path);
