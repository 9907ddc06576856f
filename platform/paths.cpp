/*
 * Caches the executable's path and directory on first load, through a replaceable link reader that
 * must be installed before then. A directory override is checked ahead of that cache and leaves it
 * untouched.
 */
#include "platform/paths.h"

#include <unistd.h>

#include "platform/text.h"

namespace {

long Read_Exe_Link(char* buf, size_t cap) { return static_cast<long>(readlink("/proc/self/exe", buf, cap)); }

}  // namespace

Plat_Exe_Link_Fn Plat_Exe_Link = Read_Exe_Link;

namespace {

Path_Text Module_Path;
Path_Text Module_Dir_Text;
Path_Text Module_Dir_Override;
bool Have_Override = false;
bool Loaded = false;

void Load() {
    if (Loaded) return;
    Loaded = true;
    char buf[Path_Capacity + 1];
    long n = Plat_Exe_Link(buf, sizeof buf - 1);
    // A failed read gives an empty path and the directory "./"; Loaded is already set, so it is
    // not retried.
    if (n <= 0) n = 0;
    buf[n] = '\0';
    Module_Path = buf;
    Module_Dir_Text = buf;
    char* slash = strrchr(Module_Dir_Text.s, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    else
        Module_Dir_Text = "./";
}

}  // namespace

const char* Plat_Module_Path() {
    Load();
    return Module_Path.c_str();
}

const char* Plat_Module_Dir() {
    if (Have_Override) return Module_Dir_Override.c_str();
    Load();
    return Module_Dir_Text.c_str();
}

void Plat_Set_Module_Dir(const char* dir) {
    Have_Override = dir != nullptr;
    if (dir == nullptr) return;
    Module_Dir_Override = dir;
    size_t n = Module_Dir_Override.size();
    // An empty dir becomes "/", and testing n first avoids indexing before the buffer.
    if (n == 0 || Module_Dir_Override.s[n - 1] != '/') Module_Dir_Override.append("/");
}

void Plat_Normalize_Separators(char* path) {
    for (; *path; ++path)
        if (*path == '\\') *path = '/';
}
