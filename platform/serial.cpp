#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

struct Speed_Row {
    int32_t baud;
    speed_t code;
};

constexpr Speed_Row Speed_Table[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool Speed_Code(int32_t baud, speed_t* code) {
    for (const Speed_Row& row : Speed_Table) {
        if (row.baud == baud) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

bool Fail(int err) {
    Plat_Set_Last_Error_From_Errno(err);
    return false;
}

// Milliseconds left until the deadline, never below 0.
int Remaining(int64_t deadline) {
    int64_t left = deadline - Plat_Mono_Millis();
    if (left < 0) return 0;
    if (left > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(left);
}

// One poll of a single descriptor. Returns the revents (0 on time-out), or -1
// with the last error set. A signal does not end the wait: it goes on for the
// time that is left (the count bounds the loop whatever the clock does).
int Poll_One(int fd, short events, int timeout_ms) {
    int64_t deadline = Plat_Mono_Millis() + (timeout_ms > 0 ? timeout_ms : 0);
    int wait = timeout_ms > 0 ? timeout_ms : 0;
    for (int interrupts = 0;; ++interrupts) {
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, wait);
        if (rc >= 0) return rc == 0 ? 0 : p.revents;
        if (errno != EINTR || interrupts >= 100) {
            if (errno == EINTR) return 0;
            Plat_Set_Last_Error_From_Errno(errno);
            return -1;
        }
        wait = Remaining(deadline);
    }
}

bool Real_Set_Line(int fd, int line, bool on) {
    int bits = line;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    // A device without modem lines (a pseudo-terminal, as in a virtual serial
    // pair) has no line to set: that is not a failure of the port.
    if (errno == ENOTTY || errno == EINVAL) return true;
    return Fail(errno);
}

bool Real_Set_Rts(int fd, bool on) { return Real_Set_Line(fd, TIOCM_RTS, on); }
bool Real_Set_Dtr(int fd, bool on) { return Real_Set_Line(fd, TIOCM_DTR, on); }

bool Real_Modem_Status(int fd, uint32_t* out) {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return Fail(errno);
    uint32_t status = 0;
    if (bits & TIOCM_CTS) status |= SERIAL_MS_CTS;
    if (bits & TIOCM_DSR) status |= SERIAL_MS_DSR;
    if (bits & TIOCM_RI) status |= SERIAL_MS_RING;
    if (bits & TIOCM_CD) status |= SERIAL_MS_RLSD;
    *out = status;
    return true;
}

constexpr Serial_Line_Hooks Real_Lines = {Real_Set_Rts, Real_Set_Dtr, Real_Modem_Status};

}  // namespace

Serial_Line_Hooks Plat_Serial_Lines = Real_Lines;

void Plat_Serial_Lines_Reset() { Plat_Serial_Lines = Real_Lines; }

int Plat_Serial_Open(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // TIOCEXCL held by another process shows as EBUSY.
        Plat_Set_Last_Error_From_Errno(errno == EBUSY ? EACCES : errno);
        return Plat_Serial_Invalid;
    }
    if (!isatty(fd)) {
        int err = errno;
        close(fd);
        Plat_Set_Last_Error_From_Errno(err == ENOTTY ? EINVAL : err);
        return Plat_Serial_Invalid;
    }
    // TIOCEXCL does not hold against root, the advisory lock does (for every
    // program that takes it, as this one and the usual serial tools do).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        Plat_Set_Last_Error_From_Errno(err == EWOULDBLOCK ? EACCES : err);
        return Plat_Serial_Invalid;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        close(fd);
        Plat_Set_Last_Error_From_Errno(err);
        return Plat_Serial_Invalid;
    }
    return fd;
}

bool Plat_Serial_Close(int fd) {
    if (fd < 0) return Fail(EBADF);
    // TIOCNXCL is not needed: exclusivity ends with the last descriptor.
    if (close(fd) != 0 && errno != EINTR) return Fail(errno);
    return true;
}

bool Plat_Serial_Get_State(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return Fail(errno);
    return true;
}

bool Plat_Serial_Speed_Supported(int32_t baud) {
    speed_t code;
    return Speed_Code(baud, &code);
}

bool Plat_Serial_Set_State(int fd, int32_t baud) {
    speed_t code;
    if (!Speed_Code(baud, &code)) return Fail(EINVAL);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return Fail(errno);
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNBRK | PARMRK);
    // VMIN 1 on a non-blocking descriptor: no input reads as EAGAIN, so a
    // read of 0 can only mean the line is gone.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return Fail(errno);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(errno);
    return true;
}

bool Plat_Serial_Purge(int fd) {
    if (tcflush(fd, TCIOFLUSH) != 0) return Fail(errno);
    return true;
}

namespace {

// One read of what is there. "Nothing yet" is EAGAIN. End of file, EIO, or a
// wait that reported a hang-up or an error with nothing to read after it: the
// device is gone.
int Read_Once(int fd, void* buf, int n, bool line_trouble) {
    ssize_t r = read(fd, buf, static_cast<size_t>(n));
    if (r > 0) return static_cast<int>(r);
    bool nothing = r < 0 && (errno == EAGAIN || errno == EINTR);
    if (r == 0 || errno == EIO || errno == ENODEV || errno == ENXIO || (nothing && line_trouble)) {
        Plat_Set_Last_Error(WIN_ERROR_DEVICE_NOT_CONNECTED);
        return PLAT_SERIAL_HANG_UP;
    }
    if (!nothing) {
        Fail(errno);
        return PLAT_SERIAL_ERROR;
    }
    return PLAT_SERIAL_NOTHING;
}

}  // namespace

int Plat_Serial_Read_Ready(int fd, void* buf, int n) {
    if (fd < 0) {
        Fail(EBADF);
        return PLAT_SERIAL_ERROR;
    }
    if (n <= 0) return 0;
    return Read_Once(fd, buf, n, false);
}

int Plat_Serial_Read(int fd, void* buf, int n, int timeout_ms) {
    if (fd < 0) {
        Fail(EBADF);
        return PLAT_SERIAL_ERROR;
    }
    if (n <= 0) return 0;
    int64_t deadline = Plat_Mono_Millis() + (timeout_ms > 0 ? timeout_ms : 0);
    // Poll before every read, so that even a descriptor opened blocking
    // cannot hold the read beyond its time. A few spurious wake-ups are
    // allowed for; the count bounds the loop whatever the clock does.
    for (int wakeups = 0; wakeups < 100; ++wakeups) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, Remaining(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return PLAT_SERIAL_ERROR;
        }
        if (rc == 0) return 0;
        if (p.revents & POLLNVAL) {
            Fail(EBADF);
            return PLAT_SERIAL_ERROR;
        }
        bool line_trouble = (p.revents & (POLLHUP | POLLERR)) != 0;
        int r = Read_Once(fd, buf, n, line_trouble);
        if (r != PLAT_SERIAL_NOTHING) return r;
        if (Remaining(deadline) == 0) return 0;
    }
    return 0;
}

int Plat_Serial_Write(int fd, const void* data, int n, int timeout_ms) {
    if (fd < 0) {
        Fail(EBADF);
        return -1;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    int sent = 0;
    int64_t deadline = Plat_Mono_Millis() + (timeout_ms > 0 ? timeout_ms : 0);
    // Wake-ups that brought no progress are counted, so that the loop ends
    // whatever the clock does.
    int idle = 0;
    while (sent < n) {
        ssize_t w = write(fd, in + sent, static_cast<size_t>(n - sent));
        if (w > 0) {
            sent += static_cast<int>(w);
            idle = 0;
            continue;
        }
        if (++idle > 100) return sent;
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EIO || errno == ENODEV || errno == ENXIO)
                Plat_Set_Last_Error(WIN_ERROR_DEVICE_NOT_CONNECTED);
            else
                Plat_Set_Last_Error_From_Errno(errno);
            return -1;
        }
        int left = Remaining(deadline);
        if (left == 0) return sent;
        int ev = Poll_One(fd, POLLOUT, left);
        if (ev < 0) return -1;
        if (ev == 0) return sent;
        if (ev & (POLLHUP | POLLERR)) {
            Plat_Set_Last_Error(WIN_ERROR_DEVICE_NOT_CONNECTED);
            return -1;
        }
        if (ev & POLLNVAL) {
            Fail(EBADF);
            return -1;
        }
    }
    return sent;
}

int Plat_Serial_Wait_Readable(int fd, int timeout_ms) {
    if (fd < 0) {
        Fail(EBADF);
        return -1;
    }
    int ev = Poll_One(fd, POLLIN, timeout_ms > 0 ? timeout_ms : 0);
    if (ev < 0) return -1;
    if (ev & POLLNVAL) {
        Fail(EBADF);
        return -1;
    }
    return ev != 0 ? 1 : 0;
}

bool Plat_Char_Device_Group(const char* path, char* group, size_t cap) {
    struct stat st {};
    if (path == nullptr || cap == 0 || stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned wanted = major(st.st_rdev);
    FILE* f = fopen("/proc/devices", "re");
    if (f == nullptr) return false;
    // The character devices come first, up to the blank line before the
    // block devices.
    char line[128];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr && line[0] != '\n') {
        unsigned number = 0;
        char name[64];
        if (sscanf(line, "%u %63s", &number, name) != 2 || number != wanted) continue;
        found = strlen(name) < cap;
        if (found) memcpy(group, name, strlen(name) + 1);
    }
    fclose(f);
    return found;
}
