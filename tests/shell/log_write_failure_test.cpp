// The log on a file system that fills up and frees again, and a log folder
// that cannot be written: no line is cut, the failure is told on standard
// error (and in the error file, when that can be written), the log says how
// many lines it lost, and a moved log says where it went and why.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy/variant.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

// The room left on the log's file system; the writes of the log's stream
// take what fits and then fail as a full disk does.
long Room = LONG_MAX;
long Full_Disk_Write(int fd, const void* data, size_t n) {
    if (Room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t take = n < static_cast<size_t>(Room) ? n : static_cast<size_t>(Room);
    long written = write(fd, data, take);
    if (written > 0) Room -= written;
    return written;
}

class Log_Write_Failure : public ::testing::Test {
protected:
    Temp_Dir dir;
    Fake_Clock clock;
    Plat_Write_Fn saved_write = nullptr;
    FILE* alerts = nullptr;
    char* alert_buf = nullptr;
    size_t alert_size = 0;

    void SetUp() override {
        Reset_All();
        Plat_Set_Module_Dir(dir.Path().c_str());
        Module_Dir = dir.Path().c_str();
        Log_File_Path = dir.File("opi.log").c_str();
        log_dir = dir.Path().c_str();
        log_name = "opi.log";
        saved_write = Plat_Sized_Write;
        Plat_Sized_Write = Full_Disk_Write;
        Room = LONG_MAX;
        alerts = open_memstream(&alert_buf, &alert_size);
        Log_Alert_Stream = alerts;
    }
    void TearDown() override {
        Reset_All();
        Plat_Sized_Write = saved_write;
        fclose(alerts);
        free(alert_buf);
    }
    std::string Alerts() {
        fflush(alerts);
        return std::string(alert_buf, alert_size);
    }
    static void Line(const char* name) {
        Log_Printf("%s POS -> <CardServiceRequest RequestType=\"CardPayment\" RequestID=\"%s\"> (4)\n", Time_Stamp(),
                   name);
    }
};

// An error-file entry the full disk takes none or only part of: the file
// ends where it did, and the entry goes whole, masked, to standard error
// (once: an alert, which goes there anyway, is not written twice).
TEST_F(Log_Write_Failure, AnErrorFileEntryTheDiskCannotTakeGoesWholeToStandardError) {
    const std::string entry =
        " - Terminal transaction stopped before its result, it may stand (card 476173******0119)\n";
    const Plat_Write_Fn saved_append = Plat_Append_Write;
    Plat_Append_Write = Full_Disk_Write;
    for (long room : {0L, 30L}) {
        Room = room;
        const size_t before = Count_In(Alerts(), entry);
        Error_File_Write("Terminal transaction stopped before its result, it may stand (card 4761739001010119)");
        EXPECT_EQ(Count_In(Alerts(), entry), before + 1) << room << Alerts();
        EXPECT_EQ(Read_File(dir.File("ZANTHER.ERR")), "") << room;
    }
    Room = 0;
    Log_Alert("ERROR OPEN LOG FILE '%s' #28 - No space left on device", "x");
    EXPECT_EQ(Count_In(Alerts(), "ERROR OPEN LOG FILE 'x'"), 1u) << Alerts();
    Room = LONG_MAX;
    Error_File_Write("Result approved, not received by any POS and not reversed");
    EXPECT_EQ(Count_In(Alerts(), "Result approved"), 0u) << Alerts();
    EXPECT_EQ(Count_In(Read_File(dir.File("ZANTHER.ERR")), " - Result approved, not received by any POS and not "
                                                            "reversed\r\n"),
              1u);
    Plat_Append_Write = saved_append;
}

TEST_F(Log_Write_Failure, AFullDiskLosesWholeLinesTellsItOnceAndTheLogCountsThem) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program writes its lines to standard output";
    ASSERT_TRUE(Log_Restart());
    Line("A1");
    Line("A2");
    Log_Flush();
    // Room for part of the next line only.
    Room = 20;
    for (const char* name : {"B1", "B2", "B3", "B4", "B5"}) {
        Line(name);
        Log_Flush();
    }
    const std::string told = "ERROR WRITE LOG FILE '" + dir.File("opi.log") +
                             "' #112 - No space left on device, LOG LINES ARE LOST UNTIL IT CAN BE WRITTEN AGAIN";
    EXPECT_EQ(Count_In(Alerts(), told), 1u) << Alerts();
    EXPECT_EQ(Count_In(Read_File(dir.File("ZANTHER.ERR")), told), 1u);

    Room = LONG_MAX;
    Line("C1");
    Line("C2");
    Log_Close();
    const std::string log = Read_File(dir.File("opi.log"));
    const size_t a2 = log.find("RequestID=\"A2\"> (4)\n");
    const size_t note = log.find(" -- LOG FILE WRITTEN AGAIN, 5 LINES LOST (#112 - No space left on device)\n");
    const size_t c1 = log.find("RequestID=\"C1\"> (4)\n");
    ASSERT_NE(a2, std::string::npos) << log;
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_LT(a2, note);
    EXPECT_LT(note, c1);
    EXPECT_EQ(log.find("\"B"), std::string::npos) << log;
    // Every line is whole: each one that begins with a stamp ends as written.
    EXPECT_EQ(Count_In(log, "26-12-16 "), Count_In(log, "> (4)\n") + 1) << log;
    EXPECT_EQ(Count_In(Alerts(), "ERROR WRITE LOG FILE"), 1u);

    // A later failure is a new one, told again.
    ASSERT_TRUE(Log_Restart());
    Room = 0;
    Line("D1");
    Log_Flush();
    EXPECT_EQ(Count_In(Alerts(), told), 2u) << Alerts();
}

// A line written in pieces that the disk cut after its first piece: its
// rest is dropped with it, never written as a line of its own, and the note
// waits for a line's start.
TEST_F(Log_Write_Failure, TheRestOfALineCutBetweenItsPiecesIsDroppedWithIt) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program writes its lines to standard output";
    ASSERT_TRUE(Log_Restart());
    Room = 0;
    Line("B1");
    Room = 10;
    Log_Printf("%s SYS -- FIRST PIECE ", Time_Stamp());
    Log_Flush();
    Room = LONG_MAX;
    Log_Printf("SECOND PIECE\n");
    Line("C1");
    Log_Close();
    const std::string log = Read_File(dir.File("opi.log"));
    EXPECT_EQ(log.find("PIECE"), std::string::npos) << log;
    const size_t note = log.find(" -- LOG FILE WRITTEN AGAIN, 2 LINES LOST (#112 - No space left on device)\n");
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_LT(note, log.find("RequestID=\"C1\"> (4)\n"));
}

// The log folder cannot be written: the error file and standard error say
// why, and where the log went instead.
TEST_F(Log_Write_Failure, AMovedLogSaysWhyAndWhere) {
    Log_File_Path = dir.File("missing/opi.log").c_str();
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    for (const std::string& told :
         {"ERROR OPEN LOG FILE '" + dir.File("missing/opi.log") + "' #2 - No such file or directory",
          "LOG WRITTEN TO '" + dir.File("zanther.log") + "' INSTEAD"}) {
        EXPECT_EQ(Count_In(Read_File(dir.File("ZANTHER.ERR")), told + "\r\n"), 1u) << told;
        EXPECT_EQ(Count_In(Alerts(), told + "\n"), 1u) << Alerts();
    }
    EXPECT_TRUE(File_Exists(dir.File("zanther.log")));
}

// An error-file entry that a file-size limit (or a full disk) cuts short is
// taken back out: the file keeps whole entries only, and one that fits later
// goes in whole.
TEST_F(Log_Write_Failure, AnErrorFileEntryIsWrittenWholeOrNotAtAll) {
    const std::string path = dir.File("ZANTHER.ERR");
    Error_File_Write("FIRST");
    const std::string first = Read_File(path);
    ASSERT_EQ(first.size(), 27u) << first;  // "26-12-16 09:38:23 - FIRST\r\n"
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    r.rlim_cur = 60;
    setrlimit(RLIMIT_FSIZE, &r);
    Error_File_Write("A LONGER SECOND ENTRY THAT DOES NOT FIT UNDER THE LIMIT");
    Error_File_Write("THIRD");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(Read_File(path), first + "26-12-16 09:38:23 - THIRD\r\n");
}

// Standard error sent into a file (often the one standard output goes to)
// that a file-size limit has nearly filled: an alert that does not fit
// leaves no part of itself there, and one that fits later goes in whole.
TEST_F(Log_Write_Failure, AnAlertOnStandardErrorInAFileIsWrittenWholeOrNotAtAll) {
    Plat_Sized_Write = saved_write;  // the system's own limit cuts the writes
    const std::string path = dir.File("stderr.txt");
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("EARLIER OUTPUT\n", file);
    fflush(file);
    fflush(stderr);
    const int saved_stderr = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    fclose(file);
    Log_Alert_Stream = stderr;
    Log_Alerts_Whole_Lines();
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    r.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &r);
    Log_Alert("AN ALERT THAT DOES NOT FIT UNDER THE LIMIT");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    Log_Alert("SHORT");
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    Log_Reset();
    EXPECT_EQ(Read_File(path), "EARLIER OUTPUT\n26-12-16 09:38:23 - SHORT\n");
}

}  // namespace
