#include "shell/log.h"

#include <cstdarg>
#include <initializer_list>

#include "platform/error_text.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os_info.h"
#include "platform/paths.h"
#include "shell/helpers.h"
#include "shell/log_form.h"
#include "shell/log_mask.h"
#include "shell/settings.h"
#include "shell/version.h"

FILE* Log_Stream = stdout;
FILE* Log_File = nullptr;
FILE* Log_Alert_Stream = stderr;
bool Log_Restart_Request = false;
char Log_Line_Buf[Log_Line_Capacity + 1];
size_t Log_Line_Ptr = 0;

namespace {

// The card masker's state for the log stream: a digit run that a line's next
// piece may go on waits here.
Card_Mask_Stream Log_Mask{};
// A line of Log_Printf, formatted before it goes to the masker.
char Printf_Buf[Log_Line_Capacity + 1];

char Stamp_Buf[96];
// The stamp up to the seconds, formatted once for each second it shows.
char Stamp_Fixed[80];
size_t Stamp_Fixed_Length = 0;
Local_Time Stamp_Fixed_Time{-1, -1, -1, -1, -1, -1, 0};

bool Same_Second(const Local_Time& a, const Local_Time& b) {
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
           a.month == b.month && a.year == b.year;
}

// Puts "%y-%m-%d %H:%M:%S" of t into Stamp_Buf; its length.
size_t Stamp_Seconds(const Local_Time& t) {
    if (Stamp_Fixed_Length == 0 || !Same_Second(t, Stamp_Fixed_Time)) {
        int n = snprintf(Stamp_Fixed, sizeof Stamp_Fixed, "%02d-%02d-%02d %02d:%02d:%02d", t.year % 100, t.month,
                         t.day, t.hour, t.minute, t.second);
        Stamp_Fixed_Length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof Stamp_Fixed ? static_cast<size_t>(n)
                                                                                    : sizeof Stamp_Fixed - 1);
        Stamp_Fixed_Time = t;
    }
    memcpy(Stamp_Buf, Stamp_Fixed, Stamp_Fixed_Length + 1);
    return Stamp_Fixed_Length;
}
// The text of the last failed rename of the last restart; written after the
// header of the file that restart opened.
char Rename_Error[Path_Capacity + 128];
// Set while neither log name can be opened, so the error file gets its two
// entries when the failure starts and one when it clears, not every pass.
bool Log_Open_Failing = false;
// The line Log_Line_When_Open keeps for the next header; empty when none.
char Line_For_Open[Path_Capacity + 256];

// The file the log went to: the log path, or the fallback "zanther.log" when
// that could not be opened. A restart archives the file that is open.
Path_Text Log_Open_Path;
// The size (units of 1000 bytes) at which a restart could not move the log
// away; 0 when the last restart worked. The next restart by size waits until
// the file has grown by another log_size, so a rename that keeps failing does
// not restart the log in every pass.
long Restart_Failed_Units = 0;

const char* Dir_Of_Module() {
    return Module_Dir.empty() ? Plat_Module_Dir() : Module_Dir.c_str();
}

// The open log file's size, kept as lines are written to it, and what its
// writes lost.
Plat_Sized_File Log_Size;
// The failing writes of the log file have been told; cleared once the log
// has been told how many lines they lost.
bool Write_Failure_Told = false;
// Standard output as a whole-line stream, when it is a regular file (the
// legacy program's log lines, the service's before its log file is open),
// with what its writes lost; nullptr while it is anything else.
FILE* Stdout_Lines = nullptr;
Plat_Sized_File Stdout_Size;
bool Stdout_Failure_Told = false;
// Standard error as a whole-line stream, when it is a regular file (often
// the file standard output goes to, at the same size limit): an alert is
// written whole or not at all. nullptr while it is anything else.
FILE* Alert_Lines = nullptr;
Plat_Sized_File Alert_Size;

// A whole-line stream of the log (the log file, or standard output sent into
// a file) with what its failing writes lost.
struct Line_Sink {
    FILE* stream;
    Plat_Sized_File* size;
    bool* told;
    bool is_file;  // the log file, named by its path; else standard output
};
Line_Sink File_Sink() { return {Log_File, &Log_Size, &Write_Failure_Told, true}; }
Line_Sink Stdout_Sink() { return {Stdout_Lines, &Stdout_Size, &Stdout_Failure_Told, false}; }

// Where lines go when no log file takes them.
FILE* Standard_Output() { return Stdout_Lines != nullptr ? Stdout_Lines : stdout; }

// The system's words for a failure: those of its errno when there is one.
const char* Reason_Text(uint32_t code, int err) { return err != 0 ? Plat_Errno_Text(err) : Error_Text(code); }

}  // namespace

namespace {

// An error-file entry, "stamp - text" with the text masked, without its line
// end.
char Entry[2 * Path_Capacity + 512];

size_t Entry_Build(const char* text) {
    FILE* f = Plat_Open_Memory(Entry, sizeof Entry);
    if (f == nullptr) return 0;
    fputs(Time_Stamp_Short(), f);
    fputs(" - ", f);
    Card_Mask_Stream mask{};
    Masked_Write(f, mask, text, strlen(text));
    Masked_End(f, mask);
    fflush(f);
    long n = ftell(f);
    fclose(f);
    if (n <= 0) return 0;
    // Room is kept for the line end.
    return static_cast<size_t>(n) < sizeof Entry - 2 ? static_cast<size_t>(n) : sizeof Entry - 2;
}

// The entry goes to the file in one append, so that a full disk or a
// file-size limit leaves no cut entry behind. True when it is in the file.
bool Error_File_Append(size_t n) {
    Path_Text path;
    if (n == 0 || !path.format("%sZANTHER.ERR", Plat_Module_Dir())) return false;
    memcpy(Entry + n, "\r\n", 2);
    return Plat_Append_Whole(path.c_str(), Entry, n + 2) == 0;
}

// The entry on standard error, whole in one write.
void Alert_Entry(size_t n) {
    Entry[n] = '\n';
    fwrite(Entry, 1, n + 1, Log_Alert_Stream);
    fflush(Log_Alert_Stream);
}

}  // namespace

void Log_Alert(const char* fmt, ...) {
    char text[2 * Path_Capacity + 256];
    va_list ap;
    va_start(ap, fmt);
    Text_Format_V(text, sizeof text - 1, fmt, ap);
    va_end(ap);
    // Standard error gets every alert, whether the error file took it or not.
    Error_File_Append(Entry_Build(text));
    fprintf(Log_Alert_Stream, "%s - %s\n", Time_Stamp_Short(), text);
    fflush(Log_Alert_Stream);
}

namespace {

FILE* Open_Or_Report(const char* path) {
    FILE* f = Plat_Open_Append_Sized(path, &Log_Size);
    if (f == nullptr && !Log_Open_Failing) {
        uint32_t code = Plat_Last_Error();
        Log_Alert("ERROR OPEN LOG FILE '%s' #%lu - %s", path, static_cast<unsigned long>(code),
                  Reason_Text(code, Plat_Last_Errno()));
    }
    return f;
}

// Opens the log; the legacy program falls back to another name when it
// reopens after a restart.
bool Open_Log(bool after_restart) {
    if (Log_File != nullptr) return true;
    FILE* f = Open_Or_Report(Log_File_Path.c_str());
    Log_Open_Path = Log_File_Path;
    if (f == nullptr) {
        Path_Text fallback;
        fallback.format("%s%s", Dir_Of_Module(),
                        (Is_Legacy && after_restart) ? "dravik-zanther.log" : "zanther.log");
        f = Open_Or_Report(fallback.c_str());
        if (f == nullptr) {
            Log_Open_Failing = true;
            return false;
        }
        Log_Open_Path = fallback;
        Log_Alert("LOG WRITTEN TO '%s' INSTEAD", fallback.c_str());
    }
    if (Log_Open_Failing) {
        Log_Open_Failing = false;
        Log_Alert("LOG FILE OPEN AGAIN '%s'", Log_Open_Path.c_str());
    }
    Log_File = f;
    return true;
}

void Write_System_Line(FILE* f, const char* text);

// The first failed write of a failure, told once.
void Write_Failure_Tell(const Line_Sink& sink) {
    int err = sink.size->failure_errno;
    if (err == 0 || *sink.told) return;
    const unsigned long code = Plat_Map_Errno(err);
    if (sink.is_file)
        Log_Alert("ERROR WRITE LOG FILE '%s' #%lu - %s, LOG LINES ARE LOST UNTIL IT CAN BE WRITTEN AGAIN",
                  Log_Open_Path.c_str(), code, Plat_Errno_Text(err));
    else
        Log_Alert("ERROR WRITE STANDARD OUTPUT #%lu - %s, LOG LINES ARE LOST UNTIL IT CAN BE WRITTEN AGAIN", code,
                  Plat_Errno_Text(err));
    *sink.told = true;
}

// The line that tells how many log lines were lost, written when writing
// works again, at a line's start only. The stream is handed on first, so the
// note goes out alone: a note that could not be written either lost only
// itself, and the count stays as it was.
void Loss_Note_Try(const Line_Sink& sink) {
    Plat_Sized_File& size = *sink.size;
    if (sink.stream == nullptr || size.lost_lines == 0) return;
    fflush(sink.stream);
    if (size.dropping || size.line_bytes != 0) return;
    // The note may come before a line whose stamp is already taken: that
    // line keeps its own.
    char stamp[sizeof Stamp_Buf];
    memcpy(stamp, Stamp_Buf, sizeof stamp);
    Write_Failure_Tell(sink);
    long lost = size.lost_lines;
    int err = size.failure_errno;
    char text[160];
    Text_Format(text, sizeof text - 1, "%s WRITTEN AGAIN, %ld LINES LOST (#%lu - %s)",
                sink.is_file ? "LOG FILE" : "STANDARD OUTPUT", lost, static_cast<unsigned long>(Plat_Map_Errno(err)),
                Plat_Errno_Text(err));
    Write_System_Line(sink.stream, text);
    memcpy(Stamp_Buf, stamp, sizeof stamp);
    if (size.failing) {
        size.lost_lines = lost;
        return;
    }
    size.lost_lines = 0;
    size.failure_errno = 0;
    *sink.told = false;
}

// After the stream was handed on: the first failed write is told once (the
// error file may sit on the same full disk, standard error does not), and
// once writing works again the log gets its note of the loss.
void Log_Write_Check(const Line_Sink& sink) {
    if (sink.size->failure_errno == 0) return;
    Write_Failure_Tell(sink);
    if (!sink.size->failing) Loss_Note_Try(sink);
}

bool Writes_Failing(const Line_Sink& sink) {
    return sink.size->failing && sink.stream != nullptr && Log_Stream == sink.stream;
}

// While the log's writes fail, the note is tried before each line (so it
// stands where the lines are missing) and each line is handed on at once.
void Failing_Line_Begin() {
    for (const Line_Sink& sink : {File_Sink(), Stdout_Sink()})
        if (Writes_Failing(sink)) Loss_Note_Try(sink);
}
void Failing_Line_Flush() {
    if (Writes_Failing(File_Sink()) || Writes_Failing(Stdout_Sink())) Log_Flush();
}

long Size_Units() { return Log_Size.size < 0 ? 0 : static_cast<long>(Log_Size.size / 1000); }

// The size counts the lines still in the stream's buffer once they are out:
// each check hands them to the file (no call when none wait). The legacy
// program writes its lines to standard output, which the operator may send
// into the same file: its size is asked of the file system.
long Log_Size_Units() {
    fflush(Log_File);
    Log_Write_Check(File_Sink());
    if constexpr (Is_Legacy) Plat_Sized_File_Refresh(&Log_Size);
    return Size_Units();
}

// The count is asked of the file before it restarts the log: a file cut
// from outside (logrotate's copytruncate) is smaller than counted.
long Log_Size_Units_Checked(long limit) {
    long units = Log_Size_Units();
    if (units > limit && Plat_Sized_File_Refresh(&Log_Size)) units = Size_Units();
    return units;
}

void Close_Log_File() {
    Masked_End(Log_Stream, Log_Mask);
    if (Log_File == nullptr) return;
    fflush(Log_File);
    Plat_Close(Log_File);
    Log_File = nullptr;
    Log_Stream = Standard_Output();
}

// Shifts the archives (k-1 to k from the oldest down) and moves the log file
// that was open to archive 01. Only the last failure is remembered. False
// when the log file itself could not be moved.
bool Shift_Archives() {
    Rename_Error[0] = '\0';
    const char* path = Log_Open_Path.empty() ? Log_File_Path.c_str() : Log_Open_Path.c_str();
    Path_Text src, dst;
    for (int k = log_archive; k >= 2; --k) {
        src.format("%s.%02d", path, k - 1);
        dst.format("%s.%02d", path, k);
        uint32_t rc = Plat_Rename(src.c_str(), dst.c_str());
        if (rc != 0 && rc != WIN_ERROR_FILE_NOT_FOUND)
            Text_Format(Rename_Error, sizeof Rename_Error - 1, "- ERROR RENAME LOG FILE '%s' #%lu\n",
                        src.c_str(), static_cast<unsigned long>(rc));
    }
    dst.format("%s.01", path);
    uint32_t rc = Plat_Rename(path, dst.c_str());
    if (rc != 0 && rc != WIN_ERROR_FILE_NOT_FOUND) {
        const Log_Head head = Log_Head_Of("SYS", "--");
        Text_Format(Rename_Error, sizeof Rename_Error - 1, "%s %s %s ERROR RENAME LOG FILE '%s' #%lu\n", Time_Stamp(),
                    head.first, head.second, path, static_cast<unsigned long>(rc));
        return false;
    }
    return true;
}

// Notes whether the restart at this size moved the log away.
void Restart_Outcome(bool moved, long units) { Restart_Failed_Units = moved ? 0 : units; }

void Write_Title(FILE* stream, const char* title) {
    char rule[160];
    size_t n = strlen(title);
    if (n > sizeof rule - 1) n = sizeof rule - 1;
    memset(rule, '=', n);
    rule[n] = '\0';
    fprintf(stream, "\n%s\n%s\n", title, rule);
}

void Write_System_Line(FILE* f, const char* text) {
    const Log_Head head = Log_Head_Of("SYS", "--");
    fprintf(f, "%s %s %s %s\n", Time_Stamp(), head.first, head.second, text);
    fflush(f);
}

void Write_Header(FILE* f, bool after_running_restart) {
    if constexpr (Is_Legacy) {
        Log_Banner(f);
        fprintf(f, "Dir = %s\n", Dir_Of_Module());
        fprintf(f, "Cfg = %s\n", Config_Path.empty() ? "Not Found" : Config_Path.c_str());
        fprintf(f, "Log = %s%s\n", log_dir.c_str(), log_name.c_str());
        fprintf(f, "%s - Zanther debug started\n", Time_Stamp());
        fprintf(f, "\n");
    } else {
        Log_Banner(f);
        fprintf(f, "Dir : %s\n", Dir_Of_Module());
        fprintf(f, "Cfg : %s\n", Config_Path.empty() ? "Not Found" : Config_Path.c_str());
        fprintf(f, "Log : %s\n\n", Log_File_Path.c_str());
        if (Rename_Error[0] != '\0') fprintf(f, "\n%s\n", Rename_Error);
        if (after_running_restart) fprintf(f, "%s --- -- Restart log\n", Time_Stamp());
    }
    if (Line_For_Open[0] != '\0') {
        Write_System_Line(f, Line_For_Open);
        Line_For_Open[0] = '\0';
    }
    fflush(f);
}

bool Legacy_Log_Check() {
    if (Log_File == nullptr) {
        if (!Open_Log(false)) return false;
        Write_Header(Log_File, false);
        return true;
    }
    long units = Log_Size_Units();
    if (units < 1000 + Restart_Failed_Units) return true;
    Close_Log_File();
    Restart_Outcome(Shift_Archives(), units);
    Delay(100, "Log");
    Open_Log(true);
    if (Rename_Error[0] != '\0') {
        Log_Printf("\n%s\n", Rename_Error);
        Rename_Error[0] = '\0';
    }
    return true;
}

}  // namespace

void Log_Line_Begin() {
    Log_Line_Ptr = 0;
    Log_Line_Buf[0] = '\0';
}

void Log_Line_Add(const char* fmt, ...) {
    size_t room = Log_Line_Capacity - Log_Line_Ptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(Log_Line_Buf + Log_Line_Ptr, room + 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        Log_Line_Buf[Log_Line_Ptr] = '\0';
        return;
    }
    Log_Line_Ptr += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

void Log_Line_Add_Bytes(const char* bytes, size_t n) {
    size_t room = Log_Line_Capacity - Log_Line_Ptr;
    if (n > room) n = room;
    memcpy(Log_Line_Buf + Log_Line_Ptr, bytes, n);
    Log_Line_Ptr += n;
    Log_Line_Buf[Log_Line_Ptr] = '\0';
}

void Log_Line_Write() {
    Log_Write(Log_Line_Buf, Log_Line_Ptr);
    Log_Line_Begin();
}

void Log_Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(Printf_Buf, sizeof Printf_Buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t shown = static_cast<size_t>(n) < sizeof Printf_Buf ? static_cast<size_t>(n) : sizeof Printf_Buf - 1;
    Log_Write(Printf_Buf, shown);
    if (shown < static_cast<size_t>(n)) {
        const Log_Head head = Log_Head_Of("SYS", "--");
        Log_Printf("\n%s %s %s LOG LINE CUT AT %zu OF %d BYTES\n", Time_Stamp(), head.first, head.second, shown, n);
    }
}

void Log_Write(const char* bytes, size_t n) {
    Failing_Line_Begin();
    Masked_Write(Log_Stream, Log_Mask, bytes, n);
    Log_Line_Flush();
    Failing_Line_Flush();
}

void Log_Flush() {
    fflush(Log_Stream);
    Log_Write_Check(File_Sink());
    Log_Write_Check(Stdout_Sink());
}

void Log_Stdout_Whole_Lines() {
    if (Stdout_Lines != nullptr) return;
    fflush(stdout);
    Stdout_Lines = Plat_Open_Stdout_Sized(&Stdout_Size);
    if (Stdout_Lines != nullptr && Log_Stream == stdout) Log_Stream = Stdout_Lines;
}

void Log_Alerts_Whole_Lines() {
    if (Alert_Lines != nullptr) return;
    fflush(stderr);
    Alert_Lines = Plat_Open_Stderr_Sized(&Alert_Size);
    if (Alert_Lines != nullptr && Log_Alert_Stream == stderr) Log_Alert_Stream = Alert_Lines;
}

const char* Time_Stamp() {
    Local_Time t{};
    Plat_Local_Time(&t);
    size_t n = Stamp_Seconds(t);
    int ms = t.millis;
    if (ms < 0 || ms > 999) {
        snprintf(Stamp_Buf + n, sizeof Stamp_Buf - n, ".%03d", ms);
        return Stamp_Buf;
    }
    Stamp_Buf[n] = '.';
    Stamp_Buf[n + 1] = static_cast<char>('0' + ms / 100);
    Stamp_Buf[n + 2] = static_cast<char>('0' + ms / 10 % 10);
    Stamp_Buf[n + 3] = static_cast<char>('0' + ms % 10);
    Stamp_Buf[n + 4] = '\0';
    return Stamp_Buf;
}

const char* Time_Stamp_Short() {
    Local_Time t{};
    Plat_Local_Time(&t);
    Stamp_Seconds(t);
    return Stamp_Buf;
}

bool Log_Open() { return Open_Log(false); }

bool Log_Restart() {
    if constexpr (Is_Legacy) return Legacy_Log_Check();

    bool opened_here = false;
    if (Log_File == nullptr) {
        if (!Log_Open()) return false;
        opened_here = true;
    }
    Log_Stream = Log_File;
    long limit = log_size + Restart_Failed_Units;
    long units = Log_Size_Units_Checked(limit);
    bool restarted_running = false;
    bool just_opened = opened_here;
    if (units > limit || (opened_here && units > 1 && Restart_Failed_Units == 0) || Log_Restart_Request) {
        Log_Restart_Request = false;
        if (!opened_here) fprintf(Log_File, "\n%s --- -- Restart log\n\n", Time_Stamp());
        Close_Log_File();
        if (Log_Dated) {
            Local_Time t{};
            Plat_Local_Time(&t);
            Log_File_Path.format("%sLog/%04d%02d%02d_%02d%02d%02d.log", Dir_Of_Module(), t.year, t.month,
                                 t.day, t.hour, t.minute, t.second);
            Rename_Error[0] = '\0';
            Restart_Outcome(true, units);
        } else {
            Restart_Outcome(Shift_Archives(), units);
        }
        Delay(100, "Log");
        if (!Log_Open()) return false;
        Log_Stream = Log_File;
        just_opened = true;
        restarted_running = !opened_here;
    }
    if (just_opened) {
        Write_Header(Log_File, restarted_running);
        Rename_Error[0] = '\0';
    }
    return true;
}

void Log_Banner(FILE* stream) {
    char title[128];
    if constexpr (Is_Legacy) {
        char number[16];
        Version_Number(number, sizeof number);
        snprintf(title, sizeof title, "Morvay ZANTHER Version: %s (%s) %s", Program_Version, number,
                 Legacy_Product_Text);
        Write_Title(stream, title);
        fprintf(stream, "Compiled: %s %s\n", __DATE__, __TIME__);
    } else {
        snprintf(title, sizeof title, "Morvay ZANTHER Version: %s", Program_Version);
        Write_Title(stream, title);
        Log_OS_Version(stream);
        fprintf(stream, "Date: %s %s\n", __DATE__, __TIME__);
    }
}

void Log_OS_Version(FILE* stream) {
    char pretty[257], version[257], kernel[257];
    if (!Plat_Os_Release(pretty, sizeof pretty, version, sizeof version)) return;
    Plat_Kernel_Release(kernel, sizeof kernel);
    fprintf(stream, "OS  :");
    if (pretty[0]) fprintf(stream, " %s", pretty);
    if (version[0]) fprintf(stream, " V:%s", version);
    if (kernel[0]) fprintf(stream, " B:%s", kernel);
    fprintf(stream, "\n");
}

bool Error_File_Write(const char* text) {
    const size_t n = Entry_Build(text);
    if (Error_File_Append(n)) return true;
    if (n > 0) Alert_Entry(n);
    return false;
}

bool Error_File_Printf(const char* fmt, ...) {
    char text[Path_Capacity + 256];
    va_list ap;
    va_start(ap, fmt);
    Text_Format_V(text, sizeof text - 1, fmt, ap);
    va_end(ap);
    return Error_File_Write(text);
}

const char* Error_File_Where(bool in_file) { return in_file ? "IN THE ERROR FILE" : "ON STANDARD ERROR"; }

bool Create_Dir(const char* path) {
    if (path == nullptr || path[0] == '\0') return true;
    Path_Text dir;
    if (!dir.set(path)) {
        Error_File_Printf("ERROR #%lu - %s \"%s\"", static_cast<unsigned long>(WIN_ERROR_FILENAME_EXCED_RANGE),
                          Error_Text(WIN_ERROR_FILENAME_EXCED_RANGE), path);
        return false;
    }
    Plat_Normalize_Separators(dir.data());
    size_t n = dir.size();
    while (n > 0 && dir.s[n - 1] == '/') dir.s[--n] = '\0';
    if (n == 0) return true;
    uint32_t rc = Plat_Mkdir(dir.c_str());
    // "Already exists" counts only when what exists is a directory.
    if (rc == 0 || Plat_Is_Dir(dir.c_str())) return true;
    Error_File_Printf("ERROR #%lu - %s \"%s\"", static_cast<unsigned long>(rc), Error_Text(rc), path);
    return false;
}

void Log_Line_When_Open(const char* text) {
    if (Log_File != nullptr) {
        Write_System_Line(Log_Stream, text);
        return;
    }
    Text_Copy(Line_For_Open, sizeof Line_For_Open - 1, text);
}

void Log_Close() {
    Close_Log_File();
    if (Stdout_Lines != nullptr) Log_Flush();
}

void Log_Reset() {
    Close_Log_File();
    if (Stdout_Lines != nullptr) Plat_Close(Stdout_Lines);
    Stdout_Lines = nullptr;
    Stdout_Size = Plat_Sized_File{};
    Stdout_Failure_Told = false;
    Log_Mask = {};
    Log_Stream = stdout;
    Log_Restart_Request = false;
    Log_Open_Failing = false;
    Log_Size = Plat_Sized_File{};
    Write_Failure_Told = false;
    if (Alert_Lines != nullptr) Plat_Close(Alert_Lines);
    Alert_Lines = nullptr;
    Alert_Size = Plat_Sized_File{};
    Log_Alert_Stream = stderr;
    Rename_Error[0] = '\0';
    Line_For_Open[0] = '\0';
    Log_Open_Path.clear();
    Restart_Failed_Units = 0;
    Log_Line_Begin();
}
