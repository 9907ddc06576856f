/*
 * Helpers shared by the fuzz targets: a one-time process set-up, a bounded text copy of the input,
 * and an expat check that aborts on malformed XML.
 */
#include "tools/fuzz/fuzz_common.h"

#include <expat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "shell/log.h"

void Fuzz_Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    static char dir[] = "/tmp/zanther-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    char module_dir[64];
    snprintf(module_dir, sizeof module_dir, "%s/", dir);
    Plat_Set_Module_Dir(module_dir);
    Log_Stream = fopen("/dev/null", "w");
}

void Fuzz_Text(const uint8_t* data, size_t size, char* out, size_t cap) {
    // cap must be at least 1, since cap - 1 would wrap at 0; with cap 128, a 200-byte input keeps
    // 127 bytes.
    const size_t n = size < cap - 1 ? size : cap - 1;
    memcpy(out, data, n);
    out[n] = 0;
}

void Fuzz_Require_Well_Formed(const char* xml, int length) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    const bool ok = XML_Parse(p, xml, length, 1) == XML_STATUS_OK;
    if (!ok) {
        fprintf(stderr, "not well formed: %s\n%.*s\n", XML_ErrorString(XML_GetErrorCode(p)), length, xml);
        abort();
    }
    XML_ParserFree(p);
}
