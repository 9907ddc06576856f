// The configuration loader on any file content.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "shell/config.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    const std::string path = std::string(Plat_Module_Dir()) + "zanther.cfg";
    // Mode "wb" truncates, so a shorter input leaves no tail of the previous one.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    // Many inputs share one process, so the reset comes before each load.
    Config_Reset();
    (void)Read_Config();
    return 0;
}
