#pragma once
// Shared set-up of the fuzz targets: the log goes nowhere, the program
// directory is a private temporary folder, and every subsystem starts from
// its start-up state.
#include <cstddef>
#include <cstdint>

// Once per process: log to /dev/null, program directory in /tmp.
void Fuzz_Setup();
// A NUL-terminated copy of the input, at most cap-1 bytes.
void Fuzz_Text(const uint8_t* data, size_t size, char* out, size_t cap);
// Aborts (a finding) when the XML does not parse as one well-formed document.
void Fuzz_Require_Well_Formed(const char* xml, int length);
