#pragma once
#include <cstdint>

// Upper-case English text of a Windows or Windows Sockets error code; "?" for
// a code not in the table.
const char* Error_Text(uint32_t code);
