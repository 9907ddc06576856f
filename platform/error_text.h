#pragma once
#include <cstdint>

// Upper-case English text of a Windows or Windows Sockets error code; "?" for
// a code not in the table. The code of an errno without a Windows code
// (Plat_Errno_Own_Code) gives the system's words on that errno.
const char* Error_Text(uint32_t code);

// "#code - text" of the platform's last error (the socket layer's last error),
// in one static buffer that the next call overwrites; log lines copy it at once.
const char* Wsa_Error_Text();
