/*
 * Turns the COMM branches of the channel I/O into platform serial calls on the slot's descriptor;
 * failures travel through the platform's last error, which Com_Read_Failed reads to decide whether
 * to close.
 */
#include "channels/serial.h"

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/serial.h"

int Com_Read(Channel ch, unsigned char* buf, int size, int timeout_ms) {
    int fd = Channel_Handle(ch);
    if (fd < 0) {
        Plat_Set_Last_Error(WIN_ERROR_INVALID_HANDLE);
        return -1;
    }
    // Checked after the handle, so a bad channel gives -1 even when size is 0.
    if (size <= 0) return 0;
    int r = Plat_Serial_Read(fd, buf, size, timeout_ms);
    return r < 0 ? -1 : r;
}

int Com_Write(Channel ch, const unsigned char* data, int length, int timeout_ms) {
    int fd = Channel_Handle(ch);
    if (fd < 0) {
        Plat_Set_Last_Error(WIN_ERROR_INVALID_HANDLE);
        return -1;
    }
    if (length <= 0) return 0;
    return Plat_Serial_Write(fd, data, length, timeout_ms);
}

bool Com_Wait_Ready(Channel ch, short events) {
    (void)ch;
    return (events & (PLAT_POLL_IN | PLAT_POLL_HUP | PLAT_POLL_ERR)) != 0;
}

void Com_Read_Failed(Channel ch) {
    if (!Channel_Valid(ch) || Channel_Type_Of(ch) != COMM) return;
    // Relies on the last error still being the failed read's; any other code leaves the port open.
    if (Plat_Last_Error() != WIN_ERROR_DEVICE_NOT_CONNECTED) return;
    Channel_Log(Channel_Tag(ch), "--", "Close COMM (%d)\n", ch);
    // Closing clears every variable that holds the number: Eft_Com and the
    // Eft_Link that shares it.
    Channel port = ch;
    Channel_Close(&port);
}

uint32_t Com_Release_Handle(int handle) {
    // The last error is read only after a failed close, so a stale code cannot turn success into
    // an error.
    if (Plat_Serial_Close(handle)) return 0;
    return Plat_Last_Error();
}
