#pragma once
// The serial port branches of the channel I/O. Channel_Read, Channel_Write,
// Channel_Close and the wait call these for a COMM slot; the slot's handle is
// a descriptor that poll, read and write work on (a tty or a pseudo-terminal).
#include <cstdint>

#include "channels/channels.h"

// One read step: waits at most timeout_ms for input, then reads what is there,
// up to size bytes. The count, 0 when nothing arrived, -1 on error (the
// platform's last error set; WIN_ERROR_DEVICE_NOT_CONNECTED when the device
// hung up).
int Com_Read(Channel ch, unsigned char* buf, int size, int timeout_ms);

// One write step: writes what the port takes within timeout_ms. The count
// written (0: nothing within the time-out), -1 on error (last error set).
int Com_Write(Channel ch, const unsigned char* data, int length, int timeout_ms);

// The wait saw the events (PLAT_POLL_*) on a COMM channel's descriptor. True
// when the channel counts as ready for reading: input, and also a hang-up or
// an error, which the read that follows meets.
bool Com_Wait_Ready(Channel ch, short events);

// Channel_Read calls this after it logged a failed read of a COMM channel. A
// port whose device hung up is closed at once (Eft_Com and Eft_Link set to 0),
// so that a dead port cannot make every wait ready; the COM reopen or the USB
// look-up takes over.
void Com_Read_Failed(Channel ch);

// Releases the handle of a COMM slot. 0, or the error code.
uint32_t Com_Release_Handle(int handle);
