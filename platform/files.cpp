#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace {

// The descriptor for a stream: close-on-exec, mode 0640, never a directory.
// -1 with the last error set. *size (when given) gets the file's size.
int Open_File_Fd(const char* path, int flags, int64_t* size = nullptr) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Plat_Set_Last_Error_From_Errno(errno);
        return -1;
    }
    // A directory opens for reading but is no file: it would read as an
    // empty one (a configuration folder taken for an empty configuration).
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        Plat_Set_Last_Error_From_Errno(EISDIR);
        return -1;
    }
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return fd;
}

FILE* Open_With(const char* path, int flags, const char* mode) {
    int fd = Open_File_Fd(path, flags);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        Plat_Set_Last_Error_From_Errno(errno);
        close(fd);
    }
    return f;
}

long Real_Write(int fd, const void* data, size_t n) { return write(fd, data, n); }

// The bytes of the line under way once `bytes` more of it reached the file.
void Line_Written(Plat_Sized_File* file, const char* bytes, size_t n) {
    const void* last = memrchr(bytes, '\n', n);
    if (last == nullptr) {
        file->line_bytes += static_cast<int64_t>(n);
        return;
    }
    file->line_bytes = static_cast<int64_t>(bytes + n - (static_cast<const char*>(last) + 1));
}

// Bytes that will not be written: every line that ends in them is lost, and
// a line they leave unfinished is dropped on up to its end.
void Lines_Dropped(Plat_Sized_File* file, const char* bytes, size_t n) {
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] == '\n') ++file->lost_lines;
    file->dropping = bytes[n - 1] != '\n';
}

// Takes the start of a cut line back out of the file. False while it is
// still there (the truncation failed: tried again before the next write).
bool Cut_Fragment(Plat_Sized_File* file) {
    if (file->cut_pending == 0) return true;
    struct stat st {};
    if (fstat(file->fd, &st) != 0) return false;
    // A file cut from outside no longer holds the fragment.
    if (st.st_size < file->cut_pending) {
        file->size = st.st_size;
        file->cut_pending = 0;
        return true;
    }
    off_t keep = st.st_size - static_cast<off_t>(file->cut_pending);
    if (ftruncate(file->fd, keep) != 0) return false;
    // A descriptor opened without O_APPEND (standard output sent into a
    // file) writes where it stands: the next line goes where the cut one
    // began, not after a hole.
    if ((fcntl(file->fd, F_GETFL) & O_APPEND) == 0) lseek(file->fd, keep, SEEK_SET);
    file->size = keep;
    file->cut_pending = 0;
    return true;
}

// Writes all n bytes; the count written, which is n unless the write failed
// (*err then holds its errno).
size_t Write_Whole(Plat_Sized_File* file, const char* data, size_t n, int* err) {
    size_t done = 0;
    while (done < n) {
        long r = Plat_Sized_Write(file->fd, data + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *err = r == 0 ? ENOSPC : errno;
            break;
        }
        done += static_cast<size_t>(r);
        file->size += r;
    }
    return done;
}

void Write_Failed(Plat_Sized_File* file, int err) {
    file->failing = true;
    if (file->failure_errno == 0) file->failure_errno = err;
}

// The stream's buffer, written so that no line is left cut in the file. It
// always reports every byte taken: what could not be written is dropped
// here, whole lines at a time, and counted in the record.
ssize_t Sized_Write(void* cookie, const char* data, size_t n) {
    auto* file = static_cast<Plat_Sized_File*>(cookie);
    const char* p = data;
    size_t left = n;
    if (file->dropping) {
        const void* end = memchr(p, '\n', left);
        if (end == nullptr) return static_cast<ssize_t>(n);
        size_t skip = static_cast<size_t>(static_cast<const char*>(end) - p) + 1;
        ++file->lost_lines;
        file->dropping = false;
        p += skip;
        left -= skip;
    }
    if (left == 0) return static_cast<ssize_t>(n);
    if (!Cut_Fragment(file)) {
        Lines_Dropped(file, p, left);
        Write_Failed(file, errno);
        return static_cast<ssize_t>(n);
    }
    int err = 0;
    size_t done = Write_Whole(file, p, left, &err);
    Line_Written(file, p, done);
    if (done == left) {
        file->failing = false;
        return static_cast<ssize_t>(n);
    }
    Write_Failed(file, err);
    file->cut_pending = file->line_bytes;
    file->line_bytes = 0;
    Cut_Fragment(file);
    Lines_Dropped(file, p + done, left - done);
    return static_cast<ssize_t>(n);
}

int Sized_Close(void* cookie) {
    auto* file = static_cast<Plat_Sized_File*>(cookie);
    int r = close(file->fd);
    file->fd = -1;
    return r == 0 || errno == EINTR ? 0 : -1;
}

}  // namespace

Plat_Write_Fn Plat_Sized_Write = Real_Write;
Plat_Write_Fn Plat_Append_Write = Real_Write;

bool Plat_Sized_File_Refresh(Plat_Sized_File* file) {
    struct stat st {};
    if (file->fd < 0 || fstat(file->fd, &st) != 0) return false;
    file->size = static_cast<int64_t>(st.st_size);
    return true;
}

namespace {

// The whole-line stream over fd, whose file holds at_open bytes.
FILE* Sized_Stream(int fd, int64_t at_open, Plat_Sized_File* size) {
    size->fd = fd;
    size->size = at_open;
    // A new file starts at a line's start; what was lost before stays
    // counted for its owner.
    size->line_bytes = 0;
    size->cut_pending = 0;
    size->dropping = false;
    cookie_io_functions_t io{};
    io.write = Sized_Write;
    io.close = Sized_Close;
    FILE* f = fopencookie(size, "a", io);
    if (f == nullptr) {
        Plat_Set_Last_Error_From_Errno(errno);
        close(fd);
        size->fd = -1;
    }
    return f;
}

}  // namespace

FILE* Plat_Open_Append_Sized(const char* path, Plat_Sized_File* size) {
    int64_t at_open = 0;
    int fd = Open_File_Fd(path, O_WRONLY | O_APPEND | O_CREAT, &at_open);
    if (fd < 0) return nullptr;
    return Sized_Stream(fd, at_open, size);
}

namespace {

// A standard stream's descriptor as a whole-line stream, when it is a
// regular file.
FILE* Standard_Sized(int standard_fd, Plat_Sized_File* size) {
    struct stat st {};
    if (fstat(standard_fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int fd = fcntl(standard_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        Plat_Set_Last_Error_From_Errno(errno);
        return nullptr;
    }
    return Sized_Stream(fd, static_cast<int64_t>(st.st_size), size);
}

}  // namespace

FILE* Plat_Open_Stdout_Sized(Plat_Sized_File* size) { return Standard_Sized(STDOUT_FILENO, size); }

FILE* Plat_Open_Stderr_Sized(Plat_Sized_File* size) { return Standard_Sized(STDERR_FILENO, size); }

FILE* Plat_Open_Memory(char* buf, size_t cap) { return fmemopen(buf, cap, "w"); }

uint32_t Plat_Append_Whole(const char* path, const void* data, size_t n) {
    int fd = Open_File_Fd(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return Plat_Last_Error();
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int err = 0;
    while (done < n) {
        long w = Plat_Append_Write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w == 0 ? ENOSPC : errno;
            break;
        }
        done += static_cast<size_t>(w);
    }
    // The part that went in is taken back out: the file ends where it did.
    struct stat st {};
    if (err != 0 && done > 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
        int cut = ftruncate(fd, st.st_size - static_cast<off_t>(done));
        (void)cut;
    }
    close(fd);
    return err != 0 ? Plat_Set_Last_Error_From_Errno(err) : 0;
}

FILE* Plat_Open_Read(const char* path) { return Open_With(path, O_RDONLY, "r"); }

FILE* Plat_Open_Write(const char* path) {
    return Open_With(path, O_WRONLY | O_CREAT | O_TRUNC, "w");
}

int Plat_Close(FILE* f) { return f ? fclose(f) : 0; }

uint32_t Plat_Rename(const char* src, const char* dst) {
    if (rename(src, dst) == 0) return 0;
    return Plat_Set_Last_Error_From_Errno(errno);
}

uint32_t Plat_Mkdir(const char* path) {
    if (mkdir(path, 0750) == 0) return 0;
    // A missing parent is "path not found", as for any directory call.
    if (errno == ENOENT) {
        Plat_Set_Last_Error(WIN_ERROR_PATH_NOT_FOUND);
        return WIN_ERROR_PATH_NOT_FOUND;
    }
    return Plat_Set_Last_Error_From_Errno(errno);
}

bool Plat_Is_Dir(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t Plat_File_Size(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

uint32_t Plat_Remove(const char* path) {
    if (unlink(path) == 0) return 0;
    return Plat_Set_Last_Error_From_Errno(errno);
}

uint32_t Plat_Copy_File(const char* src, const char* dst) {
    FILE* in = Plat_Open_Read(src);
    if (in == nullptr) return Plat_Last_Error();
    // Opened without truncation first: the same file under another name
    // (a copy folder that is the source folder) must keep its bytes.
    FILE* out = Open_With(dst, O_WRONLY | O_CREAT, "w");
    if (out == nullptr) {
        fclose(in);
        return Plat_Last_Error();
    }
    struct stat st_in {}, st_out {};
    if (fstat(fileno(in), &st_in) != 0 || fstat(fileno(out), &st_out) != 0 ||
        (st_in.st_dev == st_out.st_dev && st_in.st_ino == st_out.st_ino)) {
        fclose(in);
        fclose(out);
        Plat_Set_Last_Error(WIN_ERROR_SHARING_VIOLATION);
        return WIN_ERROR_SHARING_VIOLATION;
    }
    if (ftruncate(fileno(out), 0) != 0) {
        uint32_t rc = Plat_Set_Last_Error_From_Errno(errno);
        fclose(in);
        fclose(out);
        return rc;
    }
    char buf[8192];
    size_t n;
    uint32_t rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            rc = Plat_Set_Last_Error_From_Errno(errno);
            break;
        }
    }
    if (ferror(in) && rc == 0) rc = Plat_Set_Last_Error_From_Errno(errno);
    fclose(in);
    if (fclose(out) != 0 && rc == 0) rc = Plat_Set_Last_Error_From_Errno(errno);
    return rc;
}

int Plat_Create_New(const char* path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) {
            Plat_Set_Last_Error(WIN_ERROR_FILE_EXISTS);
            return -1;
        }
        // A name to be created cannot be missing: its folder is.
        if (errno == ENOENT) {
            Plat_Set_Last_Error(WIN_ERROR_PATH_NOT_FOUND);
            return -1;
        }
        Plat_Set_Last_Error_From_Errno(errno);
        return -1;
    }
    // The umask may only take bits away; receipts carry card data, so the
    // mode is set exactly.
    if (fchmod(fd, 0640) != 0) {
        Plat_Set_Last_Error_From_Errno(errno);
        close(fd);
        unlink(path);
        return -1;
    }
    return fd;
}

uint32_t Plat_Write_All(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Plat_Set_Last_Error_From_Errno(errno);
        }
        if (w == 0) {
            Plat_Set_Last_Error(WIN_ERROR_DISK_FULL);
            return WIN_ERROR_DISK_FULL;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

uint32_t Plat_Sync(int fd) {
    if (fsync(fd) == 0) return 0;
    return Plat_Set_Last_Error_From_Errno(errno);
}

uint32_t Plat_Close_Fd(int fd) {
    // No retry on EINTR: the descriptor is released whatever close says,
    // and a retry could close another file's descriptor.
    if (close(fd) == 0) return 0;
    return Plat_Set_Last_Error_From_Errno(errno);
}

uint32_t Plat_Rename_No_Replace(const char* src, const char* dst) {
    if (renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // File systems without the flag: a hard link never replaces either.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (link(src, dst) == 0) {
            if (unlink(src) != 0) return Plat_Set_Last_Error_From_Errno(errno);
            return 0;
        }
        err = errno;
    }
    if (err == EEXIST) {
        Plat_Set_Last_Error(WIN_ERROR_FILE_EXISTS);
        return WIN_ERROR_FILE_EXISTS;
    }
    return Plat_Set_Last_Error_From_Errno(err);
}

bool Plat_Same_Dir(const char* a, const char* b) {
    struct stat sa {}, sb {};
    if (stat(a[0] != '\0' ? a : ".", &sa) != 0 || stat(b[0] != '\0' ? b : ".", &sb) != 0) return false;
    return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int Plat_File_Mode(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool Plat_Real_Path(const char* path, Path_Text& out) {
    char buf[PATH_MAX];
    if (realpath(path, buf) == nullptr) return false;
    return out.set(buf);
}
