#pragma once
// The log texts of the program are keyed by Windows error codes (file errors
// such as 2 or 183, socket errors such as 10060). The platform layer maps errno
// to those codes and keeps its own "last error", which nothing but the
// platform layer sets, so that writing a log line cannot overwrite it.
#include <cstdint>

// Common codes used by the program.
enum : uint32_t {
    WIN_ERROR_SUCCESS = 0,
    WIN_ERROR_INVALID_FUNCTION = 1,
    WIN_ERROR_FILE_NOT_FOUND = 2,
    WIN_ERROR_PATH_NOT_FOUND = 3,
    WIN_ERROR_TOO_MANY_OPEN_FILES = 4,
    WIN_ERROR_ACCESS_DENIED = 5,
    WIN_ERROR_INVALID_HANDLE = 6,
    WIN_ERROR_NOT_ENOUGH_MEMORY = 8,
    WIN_ERROR_NOT_SAME_DEVICE = 17,
    WIN_ERROR_WRITE_PROTECT = 19,
    WIN_ERROR_GEN_FAILURE = 31,
    WIN_ERROR_SHARING_VIOLATION = 32,
    WIN_ERROR_HANDLE_DISK_FULL = 39,
    WIN_ERROR_NOT_SUPPORTED = 50,
    WIN_ERROR_FILE_EXISTS = 80,
    WIN_ERROR_INVALID_PARAMETER = 87,
    WIN_ERROR_BROKEN_PIPE = 109,
    WIN_ERROR_DISK_FULL = 112,
    WIN_ERROR_SEM_TIMEOUT = 121,
    WIN_ERROR_INVALID_NAME = 123,
    WIN_ERROR_DIR_NOT_EMPTY = 145,
    WIN_ERROR_BUSY = 170,
    WIN_ERROR_ALREADY_EXISTS = 183,
    WIN_ERROR_BAD_EXE_FORMAT = 193,
    WIN_ERROR_FILENAME_EXCED_RANGE = 206,
    WIN_ERROR_FILE_TOO_LARGE = 223,
    WIN_ERROR_INVALID_ADDRESS = 487,
    WIN_ERROR_ARITHMETIC_OVERFLOW = 534,
    WIN_ERROR_OPERATION_ABORTED = 995,
    WIN_ERROR_IO_PENDING = 997,
    WIN_ERROR_TOO_MANY_LINKS = 1142,
    WIN_ERROR_DEVICE_NOT_CONNECTED = 1167,
    WIN_ERROR_CANT_RESOLVE_FILENAME = 1921,
    // Windows keeps bit 29 of an error code for an application's own codes:
    // an errno that has no Windows code is shown as this bit with the errno
    // in the low bits, so that its line still names it.
    WIN_ERROR_APPLICATION_BIT = 0x20000000u,
    // What a mapper returns for a value it does not know. Never a result of
    // Plat_Map_Errno or Plat_Net_Map_Errno: a log line never shows it.
    WIN_ERROR_UNMAPPED = 0xFFFFFFFFu,
};

// Maps an errno value to its Windows code; an errno that has none gives
// Plat_Errno_Own_Code(err).
uint32_t Plat_Map_Errno(int err);
// The code of an errno without a Windows code: the application bit and the
// errno. Plat_Errno_Of_Code gives the errno back (0 for any other code).
uint32_t Plat_Errno_Own_Code(int err);
int Plat_Errno_Of_Code(uint32_t code);

// A hook for subsystems that add their own mappings (sockets: 10054 and
// friends). Returns WIN_ERROR_UNMAPPED when it does not know the value.
using Errno_Mapper = uint32_t (*)(int err);
void Plat_Add_Errno_Mapper(Errno_Mapper mapper);

// The platform layer's own last error.
uint32_t Plat_Last_Error();
void Plat_Set_Last_Error(uint32_t code);
// Sets the last error from errno (mapped) and returns the code.
uint32_t Plat_Set_Last_Error_From_Errno(int err);
// The errno behind the last error, for the system's own words on it; 0 when
// the last error was set as a code.
int Plat_Last_Errno();
// The system's text of an errno value ("No space left on device").
const char* Plat_Errno_Text(int err);
