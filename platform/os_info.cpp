/*
 * Fills caller buffers from a line-by-line scan of the os-release file and from uname. Outputs are
 * emptied first, so a failed read leaves empty strings.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include "platform/files.h"
#include "platform/text.h"

namespace {

Path_Text Os_Release_Path = "/etc/os-release";

// Copies the value of KEY=value, dropping one pair of surrounding quotes.
void Take_Value(const char* value, char* out, size_t cap) {
    size_t n = strcspn(value, "\r\n");
    // The length test keeps a lone quote from matching itself as both ends; "12" in double quotes
    // goes from n = 4 to n = 2.
    if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
        ++value;
        n -= 2;
    }
    Text_Copy_N(out, cap - 1, value, n);
}

}  // namespace

void Plat_Set_Os_Release_Path(const char* path) {
    Os_Release_Path = path ? path : "/etc/os-release";
}

bool Plat_Os_Release(char* pretty, size_t pretty_cap, char* version, size_t version_cap) {
    pretty[0] = '\0';
    version[0] = '\0';
    FILE* f = Plat_Open_Read(Os_Release_Path.c_str());
    if (f == nullptr) return false;
    char line[512];
    // A repeated key overwrites the earlier value, so the last one wins.
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "PRETTY_NAME=", 12) == 0) Take_Value(line + 12, pretty, pretty_cap);
        if (strncmp(line, "VERSION_ID=", 11) == 0) Take_Value(line + 11, version, version_cap);
    }
    Plat_Close(f);
    return true;
}

void Plat_Kernel_Release(char* out, size_t cap) {
    out[0] = '\0';
    utsname u{};
    if (uname(&u) == 0) Text_Copy(out, cap - 1, u.release);
}
