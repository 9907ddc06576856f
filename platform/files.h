#pragma once
// Files and directories. Every descriptor is opened close-on-exec; files the
// program creates get mode 0640, since at trace levels they can hold card data.
#include <cstdint>
#include <cstdio>

// Opens (creating when missing) a file for appending. Returns nullptr on
// failure with the platform's last error set.
FILE* Plat_Open_Append(const char* path);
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
