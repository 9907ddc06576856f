/*
 * Turns errno values into the Windows codes that log texts are keyed by, and holds the platform
 * layer's last error. A lookup asks the registered mappers, then the file table, then falls back
 * to a code carrying the errno itself. The last error is a code and errno pair shared by the whole
 * process, so a later failure replaces it.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace {

uint32_t Last_Error = 0;
int Last_Errno = 0;
constexpr int Max_Mappers = 4;
Errno_Mapper Mappers[Max_Mappers] = {};
int Mapper_Count = 0;

struct Errno_Row {
    int err;
    uint32_t code;
};

// Several errnos share a code (EACCES, EPERM and EISDIR all give 5), so a code cannot be turned
// back into its errno; Last_Errno keeps it.
constexpr Errno_Row File_Errors[] = {
    {ENOENT, WIN_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, WIN_ERROR_PATH_NOT_FOUND},
    {EMFILE, WIN_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, WIN_ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, WIN_ERROR_ACCESS_DENIED},
    {EPERM, WIN_ERROR_ACCESS_DENIED},
    {EISDIR, WIN_ERROR_ACCESS_DENIED},
    {EBADF, WIN_ERROR_INVALID_HANDLE},
    {ENOMEM, WIN_ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, WIN_ERROR_WRITE_PROTECT},
    {EIO, WIN_ERROR_GEN_FAILURE},
    {ETXTBSY, WIN_ERROR_SHARING_VIOLATION},
    {EBUSY, WIN_ERROR_BUSY},
    {ENOSPC, WIN_ERROR_DISK_FULL},
    {EDQUOT, WIN_ERROR_DISK_FULL},
    {EEXIST, WIN_ERROR_ALREADY_EXISTS},
    {EINVAL, WIN_ERROR_INVALID_PARAMETER},
    {EPIPE, WIN_ERROR_BROKEN_PIPE},
    {ETIMEDOUT, WIN_ERROR_SEM_TIMEOUT},
    {ENAMETOOLONG, WIN_ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, WIN_ERROR_DIR_NOT_EMPTY},
    {ENODEV, WIN_ERROR_DEVICE_NOT_CONNECTED},
    {ENXIO, WIN_ERROR_DEVICE_NOT_CONNECTED},
    // A write past the file-size limit (ulimit -f, LimitFSIZE=) is refused
    // as a full disk's is.
    {EFBIG, WIN_ERROR_FILE_TOO_LARGE},
    {EXDEV, WIN_ERROR_NOT_SAME_DEVICE},
    {ELOOP, WIN_ERROR_CANT_RESOLVE_FILENAME},
    {EMLINK, WIN_ERROR_TOO_MANY_LINKS},
    {EOVERFLOW, WIN_ERROR_ARITHMETIC_OVERFLOW},
    {EFAULT, WIN_ERROR_INVALID_ADDRESS},
    {ENOSYS, WIN_ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, WIN_ERROR_NOT_SUPPORTED},
    {ENOTTY, WIN_ERROR_INVALID_FUNCTION},
    {ENOEXEC, WIN_ERROR_BAD_EXE_FORMAT},
};

}  // namespace

void Plat_Add_Errno_Mapper(Errno_Mapper mapper) {
    for (int i = 0; i < Mapper_Count; ++i)
        if (Mappers[i] == mapper) return;
    // Mappers are asked in the order they were added, and the first that knows an errno decides.
    if (Mapper_Count < Max_Mappers) Mappers[Mapper_Count++] = mapper;
}

uint32_t Plat_Map_Errno(int err) {
    // Subsystem mappers first: a socket call gives ECONNRESET and friends a
    // meaning of its own.
    for (int i = 0; i < Mapper_Count; ++i) {
        uint32_t code = Mappers[i](err);
        if (code != WIN_ERROR_UNMAPPED) return code;
    }
    for (const Errno_Row& row : File_Errors)
        if (row.err == err) return row.code;
    return Plat_Errno_Own_Code(err);
}

uint32_t Plat_Errno_Own_Code(int err) {
    // The mask keeps the errno below bit 29: 11 becomes 0x2000000B.
    return WIN_ERROR_APPLICATION_BIT | (static_cast<uint32_t>(err) & (WIN_ERROR_APPLICATION_BIT - 1));
}

int Plat_Errno_Of_Code(uint32_t code) {
    // WIN_ERROR_UNMAPPED has every bit set, the application bit too, so it needs its own test.
    if (code == WIN_ERROR_UNMAPPED || (code & WIN_ERROR_APPLICATION_BIT) == 0) return 0;
    return static_cast<int>(code & (WIN_ERROR_APPLICATION_BIT - 1));
}

uint32_t Plat_Last_Error() { return Last_Error; }

void Plat_Set_Last_Error(uint32_t code) {
    Last_Error = code;
    // Without this, Plat_Last_Errno would still give the errno of an earlier failure.
    Last_Errno = 0;
}

uint32_t Plat_Set_Last_Error_From_Errno(int err) {
    Last_Error = Plat_Map_Errno(err);
    Last_Errno = err;
    return Last_Error;
}

int Plat_Last_Errno() { return Last_Errno; }

// A later strerror call may overwrite this text.
const char* Plat_Errno_Text(int err) { return strerror(err); }
