/*
 * Turns platform error codes into short texts for messages. Error_Text first asks whether the code
 * stands for an errno and takes the system's words for it; otherwise it searches Error_Table, and
 * a code found in neither gives "?". Wsa_Error_Text applies this to the last platform error and
 * puts the number in front.
 */
#include "platform/error_text.h"

#include <cstdio>

#include "legacy/variant.h"
#include "platform/errors.h"

namespace {

struct Error_Row {
    uint32_t code;
    const char* text;
};

// The search is linear and the codes are distinct, so the order of the rows does not affect the
// result.
constexpr Error_Row Error_Table[] = {
    {2, "PORT OR FILE NOT FOUND"},
    {3, "PATH NOT FOUND"},
    {5, "ACCESS IS DENIED"},
    {6, "THE HANDLE IS INVALID"},
    {22, "DEVICE NOT FOUND"},
    {31, "A DEVICE IS NOT FUNCTIONING"},
    {87, "INVALID PARAMETER"},
    {1167, "DEVICE NOT CONNECTED"},
    {10009, "FILE HANDLE IS NOT VALID"},
    {10013, "PERMISSION DENIED"},
    {10014, "BAD ADDRESS"},
    {10022, "INVALID ARGUMENT"},
    {10024, "TOO MANY OPEN FILES"},
    {10035, "RESOURCE TEMPORARILY UNAVAILABLE"},
    {10036, "OPERATION NOW IN PROGRESS"},
    {10037, "OPERATION ALREADY IN PROGRESS"},
    {10038, "SOCKET OPERATION ON NONSOCKET"},
    {10039, "DESTINATION ADDRESS REQUIRED"},
    {10040, "MESSAGE TOO LONG"},
    {10042, "BAD PROTOCOL OPTION"},
    {10048, "ADDRESS ALREADY IN USE"},
    {10049, "CANNOT ASSIGN REQUESTED ADDRESS"},
    {10050, "NETWORK IS DOWN"},
    {10051, "NETWORK IS UNREACHABLE"},
    {10052, "NETWORK DROPPED CONNECTION ON RESET"},
    {10053, "SOFTWARE CAUSED CONNECTION ABORT"},
    {10054, "CONNECTION RESET BY PEER"},
    {10056, "SOCKET IS ALREADY CONNECTED"},
    {10057, "SOCKET IS NOT CONNECTED"},
    {10058, "CANNOT SEND AFTER SOCKET SHUTDOWN"},
    {10060, "CONNECTION TIMED OUT"},
    {10061, "CONNECTION REFUSED"},
    {10064, "HOST IS DOWN"},
    {10065, "NO ROUTE TO HOST"},
    {10067, "TOO MANY SOCKET PROCESSES"},
    {10091, "NETWORK SUBSYSTEM IS UNAVAILABLE"},
    {10092, "WINSOCK.DLL VERSION OUT OF RANGE"},
};

}  // namespace

const char* Error_Text(uint32_t code) {
    // An errno without a Windows code carries its errno: the system's words.
    if (int err = Plat_Errno_Of_Code(code); err != 0) return Plat_Errno_Text(err);
    // The legacy program's table has no row for 1167.
    if (Is_Legacy && code == 1167) return "?";
    for (const Error_Row& row : Error_Table)
        if (row.code == code) return row.text;
    return "?";
}

// The text lives in one static buffer that the next call overwrites, so use or copy it before
// then. For 10061, when the table supplies the words, it reads "#10061 - CONNECTION REFUSED";
// snprintf cuts longer texts to 63 characters.
const char* Wsa_Error_Text() {
    static char buf[64];
    uint32_t code = Plat_Last_Error();
    snprintf(buf, sizeof buf, "#%d - %s", static_cast<int>(code), Error_Text(code));
    return buf;
}
