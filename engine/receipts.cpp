#include "engine/receipts.h"

#include <cstring>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "shell/settings.h"

namespace {

// One running number for receipts and service prints (the legacy program
// numbers its service prints apart): 0 at start, a name uses it before it is
// incremented, so the first file of a run ends "_0". Never reset while the
// program runs.
uint32_t Print_File_Counter = 0;
uint32_t Legacy_Service_Counter = 0;

// A second run of the program in the same second starts its counter again
// at the same numbers; a name already taken is skipped, at most this often.
constexpr int Name_Attempts = 1000;

// The log lines whose text differs in the legacy program (which also puts
// the marker first, through Channel_Log).
void Log_Write_To(const char* path) {
    if constexpr (Is_Legacy)
        Channel_Log("POS", "--", "Write to: '%s'\n", path);
    else
        Channel_Log("POS", "--", "Write to : '%s'\n", path);
}

void Log_Copy_Result(uint32_t rc, const char* source, const char* target) {
    if constexpr (Is_Legacy) {
        if (rc != 0)
            Channel_Log("POS", "--", "ERROR COPY FILE '%s' TO '%s' - %u !!!\n", source, target, rc);
        else
            Channel_Log("POS", "--", "Copy  to: '%s'\n", target);
    } else {
        if (rc != 0)
            Channel_Log("POS", "--", "ERROR COPY FILE '%s' TO '%s' - #%u !!!\n", source, target, rc);
        else
            Channel_Log("POS", "--", "Copy   to: '%s'\n", target);
    }
}

// "<time>_Customer_<n>", "<time>_Store_<n>" or "<time>_ServicePrint_<n>".
bool Build_Name(Text<95>& name, const Local_Time& t, int receipt_flags, int mode, uint32_t number) {
    const char* kind = mode == PRINT_FILE_SERVICE ? "ServicePrint" : (receipt_flags & 0x01) != 0 ? "Customer" : "Store";
    return name.format("%04d%02d%02d_%02d%02d%02d_%s_%u", t.year, t.month, t.day, t.hour, t.minute, t.second, kind,
                       number);
}

bool Join(Path_Text& path, const char* dir, const char* name, const char* ext) {
    return path.format("%s%s%s", dir, name, ext);
}

// Writes the text and two line feeds into a new file, flushed to the disk
// and closed with its result checked. 0, or the code of the failing step.
uint32_t Write_Whole(int fd, const char* text) {
    uint32_t rc = text[0] == '\0' ? WIN_ERROR_INVALID_PARAMETER : Plat_Write_All(fd, text, strlen(text));
    if (rc == 0) rc = Plat_Write_All(fd, "\n\n", 2);
    if (rc == 0) rc = Plat_Sync(fd);
    const uint32_t closed = Plat_Close_Fd(fd);
    return rc != 0 ? rc : closed;
}

// Creates the write file under the first free number: "<name>.tmp" in
// Print_Dir. The descriptor, or -1 (name and path hold the last try).
int Create_Tmp(Text<95>& name, Path_Text& tmp, const Local_Time& t, int receipt_flags, int mode, uint32_t* counter) {
    for (int i = 0; i < Name_Attempts; ++i) {
        if (!Build_Name(name, t, receipt_flags, mode, (*counter)++) || !Join(tmp, Print_Dir.c_str(), name.c_str(), ".tmp"))
            return -1;
        const int fd = Plat_Create_New(tmp.c_str());
        if (fd >= 0 || Plat_Last_Error() != WIN_ERROR_FILE_EXISTS) return fd;
    }
    return -1;
}

// Writes the text to "<dir><name><ext>" through "<dir><name><ext>.tmp", so
// that a program collecting from dir never sees half a file. 0 or the code.
// Creates the next ".tmp" file under the counter and writes text into it,
// logging the path and a failure to open or to write; a file that could not
// be written whole is removed. False on failure.
bool Write_Tmp(Text<95>& name, Path_Text& tmp, const Local_Time& t, int receipt_flags, int mode, uint32_t* counter,
               const char* text) {
    const int fd = Create_Tmp(name, tmp, t, receipt_flags, mode, counter);
    Log_Write_To(tmp.c_str());
    if (fd < 0) {
        Channel_Log("POS", "--", "ERROR OPEN FILE '%s' !!!\n", tmp.c_str());
        return false;
    }
    const uint32_t rc = Write_Whole(fd, text);
    if (rc != 0) {
        // A part of a receipt is no receipt: it goes, and the line says why.
        const int err = Plat_Last_Errno();
        Channel_Log("POS", "--", "ERROR WRITE TO FILE '%s' #%u - %s !!!\n", tmp.c_str(), rc,
                    err != 0 ? Plat_Errno_Text(err) : Error_Text(rc));
        Plat_Remove(tmp.c_str());
        return false;
    }
    return true;
}

uint32_t Copy_Into(const char* dir, const char* name, const char* ext, const char* text, Path_Text& target) {
    Path_Text part;
    if (!Join(target, dir, name, ext) || !part.format("%s.tmp", target.c_str())) return WIN_ERROR_FILENAME_EXCED_RANGE;
    const int fd = Plat_Create_New(part.c_str());
    if (fd < 0) return Plat_Last_Error();
    uint32_t rc = Write_Whole(fd, text);
    if (rc == 0) rc = Plat_Rename_No_Replace(part.c_str(), target.c_str());
    if (rc != 0) Plat_Remove(part.c_str());
    return rc;
}

// The legacy program's service print: a ".tmp" file in Print_Dir under a
// numbering of its own, kept as it is, and copied to "<copy_dir><name>.txt".
int Legacy_Service_Print(const char* text, const char* copy_dir, const Local_Time& t) {
    Text<95> name;
    Path_Text tmp;
    if (!Write_Tmp(name, tmp, t, 0, PRINT_FILE_SERVICE, &Legacy_Service_Counter, text)) return 0;
    Path_Text target;
    const uint32_t rc = Copy_Into(copy_dir, name.c_str(), ".txt", text, target);
    Log_Copy_Result(rc, tmp.c_str(), target.c_str());
    return rc == 0 ? 1 : 0;
}

}  // namespace

int Print_To_File(const char* text, int receipt_flags, const char* copy_dir, int mode) {
    if (text == nullptr) text = "";
    if (copy_dir == nullptr) copy_dir = "";
    Local_Time t{};
    Plat_Local_Time(&t);
    if constexpr (Is_Legacy)
        if (mode == PRINT_FILE_SERVICE) return Legacy_Service_Print(text, copy_dir, t);

    Text<95> name;
    Path_Text tmp;
    if (!Write_Tmp(name, tmp, t, receipt_flags, mode, &Print_File_Counter, text)) return 0;
    // The final name never replaces a receipt already there: a name taken
    // (another run in the same second) moves on to the next number.
    Path_Text dat;
    uint32_t rc = WIN_ERROR_FILE_EXISTS;
    for (int i = 0; i < Name_Attempts && rc == WIN_ERROR_FILE_EXISTS; ++i) {
        if (i > 0 && !Build_Name(name, t, receipt_flags, mode, Print_File_Counter++)) break;
        if (!Join(dat, Print_Dir.c_str(), name.c_str(), ".dat")) break;
        rc = Plat_Rename_No_Replace(tmp.c_str(), dat.c_str());
    }
    if (rc != 0) {
        Channel_Log("POS", "--", "ERROR RENAME FILE '%s' TO '%s' !!!\n", tmp.c_str(), dat.c_str());
        return 0;
    }
    Channel_Log("POS", "--", "Rename to: '%s'\n", dat.c_str());
    // The copy directory is Print_Dir itself however it is spelt.
    if (copy_dir[0] == '\0' || Plat_Same_Dir(copy_dir, Print_Dir.c_str())) return 1;
    Path_Text target;
    rc = Copy_Into(copy_dir, name.c_str(), ".dat", text, target);
    Log_Copy_Result(rc, dat.c_str(), target.c_str());
    return rc == 0 ? 1 : 0;
}

void Receipts_Reset() {
    Print_File_Counter = 0;
    Legacy_Service_Counter = 0;
}
