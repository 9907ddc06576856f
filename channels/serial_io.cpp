#include "channels/serial.h"

#include "platform/errors.h"
#include "platform/net.h"

int Com_Read(Channel ch, unsigned char* buf, int size, int timeout_ms) {
    int fd = Channel_Handle(ch);
    if (fd < 0) {
        Plat_Set_Last_Error(WIN_ERROR_INVALID_HANDLE);
        return -1;
    }
    if (size <= 0) return 0;
    Plat_Poll_Fd p{fd, PLAT_POLL_IN, 0};
    int r = Plat_Poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if ((p.got & PLAT_POLL_IN) == 0) {
        // Hang-up or error without data: the read below reports it.
        if (p.got & PLAT_POLL_INVAL) {
            Plat_Set_Last_Error(WIN_ERROR_INVALID_HANDLE);
            return -1;
        }
    }
    return Plat_Fd_Read(fd, buf, size);
}

int Com_Write(Channel ch, const unsigned char* data, int length, int timeout_ms) {
    int fd = Channel_Handle(ch);
    if (fd < 0) {
        Plat_Set_Last_Error(WIN_ERROR_INVALID_HANDLE);
        return -1;
    }
    if (length <= 0) return 0;
    Plat_Poll_Fd p{fd, PLAT_POLL_OUT, 0};
    int r = Plat_Poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0);
    if (r < 0) return -1;
    if (r == 0) return 0;
    return Plat_Fd_Write(fd, data, length);
}

bool Com_Wait_Ready(Channel ch, short events) {
    (void)ch;
    return (events & (PLAT_POLL_IN | PLAT_POLL_HUP | PLAT_POLL_ERR)) != 0;
}

uint32_t Com_Release_Handle(int handle) { return Plat_Fd_Close(handle); }
