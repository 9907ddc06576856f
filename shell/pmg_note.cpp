/*
 * Builds one bounded, separator-joined list of names, where repeats and names that do not fit
 * leave the text unchanged.
 */
#include "shell/pmg_note.h"

#include <cstring>

#include "legacy/variant.h"

Text<Pmg_Note_Capacity> Pmg_Note;

void Pmg_Note_Add(const char* name) {
    if (Pmg_Note.empty()) {
        if (strlen(name) <= Pmg_Note_Capacity) Pmg_Note = name;
        return;
    }
    // Substring test: once "AB" is noted, "A" is dropped too.
    if (strstr(Pmg_Note.c_str(), name) != nullptr) return;
    const char* sep = Is_Legacy ? ", " : "; ";
    if (Pmg_Note.size() + strlen(sep) + strlen(name) > Pmg_Note_Capacity) return;
    Pmg_Note.append(sep);
    Pmg_Note.append(name);
}
