#pragma once
// Serial ports (real, USB CDC-ACM/usb-serial, or a pseudo-terminal standing in
// for one). A port is a file descriptor; -1 is the invalid handle. Every call
// that fails sets the platform's last error (platform/errors.h) to the Windows
// code that the log texts are keyed by.
#include <cstddef>
#include <cstdint>

inline constexpr int Plat_Serial_Invalid = -1;

// Opens an existing device for reading and writing: no controlling terminal
// (an unplug must not send the service SIGHUP), non-blocking, close-on-exec,
// and exclusively: TIOCEXCL against other openers plus an advisory lock that
// also holds against root. A port held elsewhere fails with
// WIN_ERROR_ACCESS_DENIED, a missing device with WIN_ERROR_FILE_NOT_FOUND.
// Returns the descriptor or Plat_Serial_Invalid.
int Plat_Serial_Open(const char* path);
// Closes the port; false when close failed (last error set).
bool Plat_Serial_Close(int fd);

// Reads the line settings (false: the port has none, last error set).
bool Plat_Serial_Get_State(int fd);
// Raw 8N1, no flow control in either direction, receiver on, modem status
// lines ignored, at the given speed. An unsupported speed fails with
// WIN_ERROR_INVALID_PARAMETER and changes nothing.
bool Plat_Serial_Set_State(int fd, int32_t baud);
// True when the speed has a line setting on this system.
bool Plat_Serial_Speed_Supported(int32_t baud);
// Drops what waits in the input and the output queue.
bool Plat_Serial_Purge(int fd);

// Results of a read.
enum : int {
    PLAT_SERIAL_ERROR = -1,    // a failure; last error set
    PLAT_SERIAL_HANG_UP = -2,  // the device went away or reported an error
    PLAT_SERIAL_NOTHING = -3,  // Plat_Serial_Read_Ready: no input yet
};
// Waits up to timeout_ms (a monotonic deadline) for input, then reads what is
// there, up to n bytes. Returns the count (0 on time-out), or one of the codes
// above; a hang-up sets the last error to WIN_ERROR_DEVICE_NOT_CONNECTED.
int Plat_Serial_Read(int fd, void* buf, int n, int timeout_ms);
// One read of what is there, up to n bytes, without waiting: for a port that
// a wait has just seen ready. The count, PLAT_SERIAL_NOTHING when no input
// waits after all, or one of the codes above.
int Plat_Serial_Read_Ready(int fd, void* buf, int n);
// Writes n bytes within timeout_ms. Returns the count written (less than n
// when the time ran out, 0 when nothing could be written), or -1 on an error
// (a hang-up included, last error set).
int Plat_Serial_Write(int fd, const void* data, int n, int timeout_ms);

// Readiness of one port within timeout_ms: 1 input waits (or the port hung up:
// the read that follows meets it), 0 time-out, -1 error.
int Plat_Serial_Wait_Readable(int fd, int timeout_ms);

// Modem lines. Pseudo-terminals have none (setting a line on one succeeds with
// nothing to do, its status fails), so the ioctls sit behind hooks that
// tests replace. Each returns false on failure with the last error set.
struct Serial_Line_Hooks {
    bool (*set_rts)(int fd, bool on);
    bool (*set_dtr)(int fd, bool on);
    // Status bits: CTS 0x10, DSR 0x20, ring 0x40, carrier 0x80.
    bool (*modem_status)(int fd, uint32_t* bits);
};
extern Serial_Line_Hooks Plat_Serial_Lines;
// Back to the real ioctls.
void Plat_Serial_Lines_Reset();

enum : uint32_t {
    SERIAL_MS_CTS = 0x10,
    SERIAL_MS_DSR = 0x20,
    SERIAL_MS_RING = 0x40,
    SERIAL_MS_RLSD = 0x80,
};

// The kernel's name for the group of character devices that the device at
// path (links followed) belongs to: its driver's line in /proc/devices, such
// as "ttyS", "ttyUSB" or "ttyAMA". False when path is no character device or
// its major number is not listed (or the name does not fit cap).
bool Plat_Char_Device_Group(const char* path, char* group, size_t cap);
