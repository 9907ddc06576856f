#pragma once
// Files and directories. Every descriptor is opened close-on-exec; files the
// program creates get mode 0640, since at trace levels they can hold card data.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/text.h"

// A stream that writes into buf (at most cap bytes; what goes further is
// cut), for a text that must be made whole before it is written anywhere.
// nullptr when it cannot be had.
FILE* Plat_Open_Memory(char* buf, size_t cap);
// Opens (creating when missing) a file for appending, keeping the file's
// size in *size as the stream writes to it (its size at the open plus every
// byte written since), so that the size is known without asking the file
// system. *size must outlive the stream.
//
// The stream writes lines whole or not at all: a write that fails (a full
// disk) takes the part of its line already written back out of the file, and
// the rest of that line is dropped up to its end, so a line is never cut in
// the middle. The stream itself never sees the failure (its buffer is
// handed on as written); the record says what was lost and why.
struct Plat_Sized_File {
    int fd = -1;
    int64_t size = 0;
    // The line being written: its bytes already in the file, and the bytes
    // of a line cut by a failed write still to be taken out of the file (a
    // truncation that failed is tried again before the next write).
    int64_t line_bytes = 0;
    int64_t cut_pending = 0;
    bool dropping = false;  // the rest of a lost line is dropped up to its end
    bool failing = false;   // the last write failed
    // Since the owner last cleared them: the errno of the first failed write
    // (0: none), and how many lines were lost.
    int failure_errno = 0;
    long lost_lines = 0;
};
FILE* Plat_Open_Append_Sized(const char* path, Plat_Sized_File* size);
// Standard output as such a stream, when it is a regular file (the operator
// sent it into one, where a full disk or a file-size limit can cut a line);
// nullptr when it is anything else (a terminal, a pipe, the journal). The
// stream writes through a descriptor of its own, which its close releases;
// standard output stays open.
FILE* Plat_Open_Stdout_Sized(Plat_Sized_File* size);
// Standard error likewise (sent into a file, often the one standard output
// goes to).
FILE* Plat_Open_Stderr_Sized(Plat_Sized_File* size);
// The write under the sized streams, and the one under the whole appends
// (the error file); tests put in one that fails as a full disk does (part of
// the bytes, then ENOSPC).
using Plat_Write_Fn = long (*)(int fd, const void* data, size_t n);
extern Plat_Write_Fn Plat_Sized_Write;
extern Plat_Write_Fn Plat_Append_Write;
// Takes the size from the file system instead (a file that other writers
// append to as well). False when it cannot be had; the size is then kept.
bool Plat_Sized_File_Refresh(Plat_Sized_File* file);
// Appends n bytes to a file (created when missing) whole or not at all: a
// write cut short by a full disk or a file-size limit is taken back out.
// 0, or the Windows code of the failure.
uint32_t Plat_Append_Whole(const char* path, const void* data, size_t n);
// Opens an existing file for reading; nullptr on failure (last error set).
FILE* Plat_Open_Read(const char* path);
// Opens a file for writing, truncating it (created with 0640).
FILE* Plat_Open_Write(const char* path);
// Closes a stream opened by the functions above; returns 0 on success.
int Plat_Close(FILE* f);

// Moves src to dst, replacing dst. Returns 0 on success, else the Windows code
// (WIN_ERROR_FILE_NOT_FOUND when src does not exist).
uint32_t Plat_Rename(const char* src, const char* dst);
// Creates one directory level (mode 0750). Returns 0 on success, else the
// Windows code (WIN_ERROR_ALREADY_EXISTS when the name exists).
uint32_t Plat_Mkdir(const char* path);
// True when path names an existing directory.
bool Plat_Is_Dir(const char* path);
// Size of an existing file, or -1.
int64_t Plat_File_Size(const char* path);
// Removes a file; returns 0 on success, else the Windows code.
uint32_t Plat_Remove(const char* path);
// Copies a file (dst replaced, created with 0640). Returns 0 or the code; a
// dst that is src itself under another name is refused (32) and left intact.
uint32_t Plat_Copy_File(const char* src, const char* dst);

// ---- Whole-file writing for files that must never be lost or half-read ----

// Creates a new file for writing (O_EXCL: an existing name is refused with
// WIN_ERROR_FILE_EXISTS), mode exactly 0640 whatever the umask. The
// descriptor, or -1 with the platform's last error set.
int Plat_Create_New(const char* path);
// Writes all n bytes (partial writes are continued; a write that moves no
// byte is an error, WIN_ERROR_DISK_FULL when the system gives no reason).
// 0, or the Windows code of the failure.
uint32_t Plat_Write_All(int fd, const void* data, size_t n);
// Flushes the file to the disk. 0 or the code.
uint32_t Plat_Sync(int fd);
// Closes a descriptor and reports the close's own result. 0 or the code.
uint32_t Plat_Close_Fd(int fd);
// Gives src the name dst, never replacing an existing dst (then
// WIN_ERROR_FILE_EXISTS and src keeps its name). 0 or the code.
uint32_t Plat_Rename_No_Replace(const char* src, const char* dst);
// True when both paths name the same existing directory (same device and
// inode), however they are spelt. An empty path is the current directory.
bool Plat_Same_Dir(const char* a, const char* b);
// Permission bits of an existing file, or -1.
int Plat_File_Mode(const char* path);
// The absolute path of an existing file or directory with every symbolic
// link, "." and ".." resolved. False when it does not exist or is too long.
bool Plat_Real_Path(const char* path, Path_Text& out);
