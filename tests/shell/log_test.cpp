/*
 * Runs the log and the error file on real files in a temporary folder, with a fake clock supplying
 * the stamps and absorbing the waits. The fixture points the path globals at that folder, then a
 * test calls Log_Restart, writes lines, and closes or flushes the log before it reads a file back.
 * Log_Restart is both the first open and the repeated check that moves a log to its archives, by
 * size or on Log_Restart_Request. Tests of what is written, rather than where, use a Log_Capture
 * instead of a file. Is_Legacy skips or switches the expectations that hold for one variant only.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/os_info.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

// Gives each test its own folder, clock and paths. dir and clock are members, so they still exist
// while TearDown runs Reset_All.
class Log_Files : public ::testing::Test {
protected:
    Temp_Dir dir;
    Fake_Clock clock;

    // Reset_All has to come first, so that the paths assigned after it stand. They must all be in
    // place before a test calls Log_Restart.
    void SetUp() override {
        Reset_All();
        Plat_Set_Module_Dir(dir.Path().c_str());
        Module_Dir = dir.Path().c_str();
        Config_Path = dir.File("zanther.cfg").c_str();
        Log_File_Path = dir.File("opi.log").c_str();
        log_dir = dir.Path().c_str();
        log_name = "opi.log";
        // A fixed os-release file makes the OS line of the header the same on every machine:
        // PRETTY_NAME and VERSION_ID are the parts that HeaderLayout looks for.
        Write_File(dir.File("os-release"), "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
        Plat_Set_Os_Release_Path(dir.File("os-release").c_str());
    }
    // The os-release path names a file in this test's own folder, so it must not stay set for the
    // next test.
    void TearDown() override {
        Plat_Set_Os_Release_Path(nullptr);
        Reset_All();
    }
    std::string Log() const { return dir.File("opi.log"); }
    // Archive numbers have two digits and 1 is the newest: Archive(1) is opi.log.01.
    std::string Archive(int k) const {
        char suffix[8];
        snprintf(suffix, sizeof suffix, ".%02d", k);
        return Log() + suffix;
    }
};

// A log left by an earlier run is judged by its size at the first open. With log_size as Reset_All
// leaves it, 1999 bytes are appended to and 2000 are moved to archive 01 before the header is
// written.
TEST_F(Log_Files, StartAppendsToSmallLogAndRotatesLargeOne) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program restarts only by size";
    struct Case {
        size_t existing;
        bool rotated;
    } cases[] = {{1999, false}, {2000, true}};
    for (const Case& c : cases) {
        // Drops the log state of the case before, so that each case is a first open again.
        Log_Reset();
        std::remove(Archive(1).c_str());
        Write_File(Log(), std::string(c.existing, 'x'));
        ASSERT_TRUE(Log_Restart());
        Log_Printf("line\n");
        Log_Close();
        std::string now = Read_File(Log());
        EXPECT_EQ(File_Exists(Archive(1)), c.rotated) << c.existing;
        if (c.rotated) {
            EXPECT_EQ(Read_File(Archive(1)), std::string(c.existing, 'x'));
            EXPECT_EQ(now.find("xxx"), std::string::npos);
            // No "Restart log" line in the old file: it was not a running log.
            EXPECT_EQ(Read_File(Archive(1)).find("Restart log"), std::string::npos);
        } else {
            EXPECT_EQ(now.substr(0, c.existing), std::string(c.existing, 'x'));
        }
        // Appended to or fresh, the file gets a header at each start.
        EXPECT_NE(now.find("Morvay ZANTHER Version: 4.0.18.4"), std::string::npos);
        EXPECT_NE(now.find("line\n"), std::string::npos);
    }
}

TEST_F(Log_Files, HeaderLayout) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    std::string text = Read_File(Log());
    // The row of 32 signs is as long as the title line above it. The comparison stops at B:, so
    // what follows there is left unchecked.
    std::string expect_start = "\nMorvay ZANTHER Version: 4.0.18.4\n" + std::string(32, '=') + "\nOS  : Debian GNU/Linux 12 (bookworm) V:12 B:";
    EXPECT_EQ(text.substr(0, expect_start.size()), expect_start);
    EXPECT_NE(text.find("\nDate: "), std::string::npos);
    EXPECT_NE(text.find("Dir : " + dir.Path() + "\nCfg : " + dir.File("zanther.cfg") + "\nLog : " + Log() + "\n\n"),
              std::string::npos);

    // Without the os-release file there is no OS line at all.
    Log_Reset();
    // A small log is appended to, so without this the OS line of the first header would still be
    // found below.
    std::remove(Log().c_str());
    Plat_Set_Os_Release_Path(dir.File("missing").c_str());
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    EXPECT_EQ(Read_File(Log()).find("OS  :"), std::string::npos);
}

// Each round writes over 2100 bytes, past the limit for log_size 1. A restart moves 01 to 02 and
// 02 to 03, and what was in 03 is lost, so after four rounds round 1 is gone.
TEST_F(Log_Files, RestartBySizeShiftsArchives) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    log_size = 1;
    log_archive = 3;
    ASSERT_TRUE(Log_Restart());
    for (int round = 1; round <= 4; ++round) {
        Log_Printf("round %d %s\n", round, std::string(2100, 'r').c_str());
        Log_Flush();
        ASSERT_TRUE(Log_Restart());
    }
    Log_Printf("current\n");
    Log_Close();
    // Newest archive 01 holds round 4; only three archives are kept.
    EXPECT_NE(Read_File(Archive(1)).find("round 4"), std::string::npos);
    EXPECT_NE(Read_File(Archive(2)).find("round 3"), std::string::npos);
    EXPECT_NE(Read_File(Archive(3)).find("round 2"), std::string::npos);
    EXPECT_FALSE(File_Exists(Archive(4)));
    // A running log that is restarted ends with the restart line, and the new
    // file's header is followed by it too.
    EXPECT_NE(Read_File(Archive(1)).find(" --- -- Restart log\n\n"), std::string::npos);
    std::string now = Read_File(Log());
    EXPECT_NE(now.find("--- -- Restart log\ncurrent\n"), std::string::npos);
    // Each of the four moves waits 100 ms; the first Log_Restart only opened the file and did not
    // wait.
    EXPECT_EQ(clock.Slept_Ms(), 4 * 100);
}

// A log cut from outside (logrotate's copytruncate) is restarted by its real
// size, not by what was written to it since the open.
TEST_F(Log_Files, RestartBySizeAfterTheFileWasCutFromOutside) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program asks the file at every check";
    // At this setting the header and the first 2500 letters together are still too small for a
    // restart.
    log_size = 2;
    ASSERT_TRUE(Log_Restart());
    Log_Printf("%s\n", std::string(2500, 'a').c_str());
    ASSERT_TRUE(Log_Restart());
    ASSERT_EQ(truncate(Log().c_str(), 0), 0);
    // Over 3500 bytes have been written since the open by now, but the file holds only these 1001.
    // A count of written bytes would restart the log here.
    Log_Printf("%s\n", std::string(1000, 'b').c_str());
    ASSERT_TRUE(Log_Restart());
    EXPECT_FALSE(File_Exists(Archive(1)));
    // The file now really holds 1001 + 2501 = 3502 bytes, which is past the limit.
    Log_Printf("%s\n", std::string(2500, 'c').c_str());
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    ASSERT_TRUE(File_Exists(Archive(1)));
    EXPECT_NE(Read_File(Archive(1)).find("bbb"), std::string::npos);
    EXPECT_NE(Read_File(Archive(1)).find("ccc"), std::string::npos);
}

// A request restarts the log whatever its size, here after a single short line. Log_Restart clears
// the flag, so each restart needs a new request.
TEST_F(Log_Files, DailyRequestAndDatedLog) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    ASSERT_TRUE(Log_Restart());
    Log_Printf("before\n");
    Log_Restart_Request = true;
    ASSERT_TRUE(Log_Restart());
    EXPECT_FALSE(Log_Restart_Request);
    EXPECT_NE(Read_File(Archive(1)).find("before"), std::string::npos);

    // Dated: each restart opens a file named by its time; nothing is moved.
    Log_Dated = true;
    mkdir(dir.File("Log").c_str(), 0750);
    // The file name is the local time to the second. The two times lie on either side of midnight,
    // so date and time must both come from the moment of the restart.
    clock.Set_Local(2026, 12, 16, 23, 59, 58);
    Log_Restart_Request = true;
    ASSERT_TRUE(Log_Restart());
    clock.Set_Local(2026, 12, 17, 0, 0, 1);
    Log_Restart_Request = true;
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    EXPECT_TRUE(File_Exists(dir.File("Log/20261216_235958.log")));
    EXPECT_TRUE(File_Exists(dir.File("Log/20261217_000001.log")));
    EXPECT_FALSE(File_Exists(dir.File("Log/20261216_235958.log.01")));
}

TEST_F(Log_Files, FilesAreNotWorldReadable) {
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    Error_File_Write("x");
    for (const std::string& path : {Log(), dir.File("ZANTHER.ERR")}) {
        struct stat st {};
        // The mask leaves the group and other bits: the group may read, and others get nothing.
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0077, 0040u) << path;
    }
}

// A directory in place of the file makes the open fail for every user, root included, which
// permission bits would not do.
TEST_F(Log_Files, OpenFailureIsReportedOnceAndWhenItClears) {
    // Both the log path and the fallback name are directories: no open.
    mkdir(Log().c_str(), 0750);
    mkdir(dir.File("zanther.log").c_str(), 0750);
    EXPECT_FALSE(Log_Restart());
    EXPECT_FALSE(Log_Restart());
    EXPECT_FALSE(Log_Restart());
    std::string err = Read_File(dir.File("ZANTHER.ERR"));
    size_t first = err.find("ERROR OPEN LOG FILE '" + Log() + "'");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(err.find("ERROR OPEN LOG FILE '" + dir.File("zanther.log") + "'"), std::string::npos);
    // Three calls failed, but the search from just past the first entry must find no second one
    // for the same path.
    EXPECT_EQ(err.find("ERROR OPEN LOG FILE '" + Log() + "'", first + 1), std::string::npos);
    // Entries are "yy-mm-dd hh:mm:ss - text" with CR LF.
    EXPECT_EQ(err.substr(0, 20), "26-12-16 09:38:23 - ");
    EXPECT_EQ(err.substr(err.size() - 2), "\r\n");

    // Only the configured path is freed; the fallback name is still a directory, so success here
    // means that opi.log itself was opened.
    rmdir(Log().c_str());
    EXPECT_TRUE(Log_Restart());
    Log_Close();
    std::string after = Read_File(dir.File("ZANTHER.ERR"));
    EXPECT_NE(after.find("LOG FILE OPEN AGAIN"), std::string::npos);
}

// The header is read back without a flush or close, so it must be in the file when Log_Restart
// returns.
TEST_F(Log_Files, LegacyHeaderAndSizeRestart) {
    if constexpr (!Is_Legacy) GTEST_SKIP();
    log_archive = 2;
    ASSERT_TRUE(Log_Restart());
    std::string head = Read_File(Log());
    EXPECT_EQ(head.find("\nMorvay ZANTHER Version: 1.34.12.3 (134123) "), 0u);
    EXPECT_NE(head.find("\nCompiled: "), std::string::npos);
    // The folder path and opi.log are expected here with no separator added between them.
    EXPECT_NE(head.find("Dir = " + dir.Path() + "\nCfg = " + dir.File("zanther.cfg") + "\nLog = " + dir.Path() +
                        "opi.log\n26-12-16 09:38:23.120 - Zanther debug started\n\n"),
              std::string::npos);
    EXPECT_EQ(head.find("OS  :"), std::string::npos);
    // Lines go to standard output, never into the file.
    EXPECT_EQ(Log_Stream, stdout);

    // The restart comes only at 1000 units of 1000 bytes.
    Write_File(Log(), std::string(999999, 'a'));
    EXPECT_TRUE(Log_Restart());
    EXPECT_FALSE(File_Exists(Archive(1)));
    Write_File(Log(), std::string(1000000, 'a'));
    EXPECT_TRUE(Log_Restart());
    EXPECT_TRUE(File_Exists(Archive(1)));
    Log_Close();
    EXPECT_EQ(Read_File(Log()), "");  // no header after a restart
}

TEST_F(Log_Files, ErrorFileTextIsData) {
    // Used as a format, this text would make %s and %n fetch arguments that were not passed, so it
    // has to come out byte for byte.
    const char* text = "100% & | > %s %n done";
    Error_File_Write(text);
    std::string err = Read_File(dir.File("ZANTHER.ERR"));
    EXPECT_EQ(err, std::string("26-12-16 09:38:23 - ") + text + "\r\n");
}

// Whatever writes a text to the log, and however it cuts the text into
// writes, no card number and no track data reaches it; the error file masks
// its entries the same way.
TEST_F(Log_Files, NoWriterPutsCardDataInTheLog) {
    const std::string pan = "4761739001010119";
    // The first six and last four digits of a run stay visible. With 16 in front the run has 18
    // digits, so 8 are hidden. The run of 20 comes out as 6 shown, 9 hidden and 5 shown, which is
    // what masking its first 19 digits as one number gives. After the equals sign all 11 digits
    // are hidden, while the signs around them stay.
    struct Form {
        std::string text;
        std::string shown;
    } forms[] = {
        {"Karta " + pan, "Karta 476173******0119"},
        {"16" + pan, "164761********0119"},
        {pan + "2512", "476173*********92512"},
        {";" + pan + "=25121011234?", ";476173******0119=***********?"},
    };
    using Writer = void (*)(const std::string&);
    struct Way {
        const char* name;
        Writer write;
    } ways[] = {
        {"Log_Printf", [](const std::string& t) { Log_Printf("EFT -> EvntReqDisplay |e.L%s (2)\n", t.c_str()); }},
        {"line buffer",
         [](const std::string& t) {
             Log_Line_Begin();
             Log_Line_Add("POS <- ");
             Log_Line_Add("%s", t.c_str());
             Log_Line_Add("\n");
             Log_Line_Write();
         }},
        {"writes cut inside the number",
         [](const std::string& t) {
             // Writes of five bytes split the number over several calls, so no single call shows
             // it whole. Masking can work only on the joined text.
             for (size_t at = 0; at < t.size(); at += 5) Log_Write(t.data() + at, t.size() - at < 5 ? t.size() - at : 5);
             Log_Write("\n", 1);
         }},
        {"pieces",
         [](const std::string& t) {
             Log_Piece_Begin();
             // Nine characters end inside the card number in all four forms: in the first, after
             // 476.
             Log_Piece("%s", t.substr(0, 9).c_str());
             Log_Piece("%s", t.substr(9).c_str());
             Log_Piece_End();
         }},
    };
    for (const Way& way : ways) {
        for (const Form& form : forms) {
            Log_Capture log;
            way.write(form.text);
            const std::string text = log.Text();
            EXPECT_NE(text.find(form.shown), std::string::npos) << way.name << ": " << text;
            // These six digits begin in the visible part of the number and run into the hidden
            // part, so they appear only where masking failed.
            EXPECT_EQ(text.find("739001"), std::string::npos) << way.name << ": " << text;
            // The start of the digits after the equals sign; only the fourth form contains it.
            EXPECT_EQ(text.find("2512101"), std::string::npos) << way.name << ": " << text;
        }
    }
    for (const Form& form : forms) Error_File_Write(("RESULT NOT SENT " + form.text).c_str());
    const std::string err = Read_File(dir.File("ZANTHER.ERR"));
    // The line end directly after the masked text shows that nothing more of the entry was
    // written.
    for (const Form& form : forms) EXPECT_NE(err.find("RESULT NOT SENT " + form.shown + "\r\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("739001"), std::string::npos) << err;
}

// A line is formatted into a bounded buffer before it is masked: a longer one
// is cut there, and the cut is logged.
TEST_F(Log_Files, LineLongerThanTheBufferIsCutAndTheCutLogged) {
    Log_Capture log;
    const std::string long_text(Log_Line_Capacity + 100, 'z');
    Log_Printf("%s\n", long_text.c_str());
    // The line feed of the long line is cut off with its tail, so the note must start and end its
    // own line before this text. The 16485 bytes it reports are 16384 + 100 letters and that line
    // feed.
    Log_Printf("next\n");
    const std::string text = log.Text();
    EXPECT_EQ(text.substr(0, Log_Line_Capacity), long_text.substr(0, Log_Line_Capacity));
    EXPECT_NE(text.find(std::string(Is_Legacy ? "-- SYS" : "SYS --") + " LOG LINE CUT AT 16384 OF 16485 BYTES\nnext\n"),
              std::string::npos)
        << text.substr(Log_Line_Capacity - 10);
}

// The cases depend on their order: the one with a trailing slash needs the folder Log made just
// before it. A trailing backslash counts as a separator too, and missing parents are not created.
TEST_F(Log_Files, CreateDir) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"", true},
        {"///", true},
        {dir.File("Log"), true},
        {dir.File("Log") + "/", true},  // exists already, trailing separator
        {dir.File("Print\\"), true},
        {dir.File("no/such/parent"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Create_Dir(c.path.c_str()), c.ok) << c.path;
    EXPECT_TRUE(File_Exists(dir.File("Print")));

    // A file in the way is a failure, reported in the error file.
    Write_File(dir.File("taken"), "x");
    // A name that already exists is accepted for a folder but not for a file.
    EXPECT_FALSE(Create_Dir(dir.File("taken").c_str()));
    std::string err = Read_File(dir.File("ZANTHER.ERR"));
    EXPECT_NE(err.find("ERROR #183 - ? \"" + dir.File("taken") + "\""), std::string::npos);
    // This entry was written by the last case of the table.
    EXPECT_NE(err.find("ERROR #3 - PATH NOT FOUND \"" + dir.File("no/such/parent") + "\""), std::string::npos);
}

// There is no fixture here, so the test calls Reset_All itself at both ends.
TEST(Log_Lines, TimeStampsAndLineBuffer) {
    Reset_All();
    Fake_Clock clock;
    clock.Set_Local(2020, 4, 17, 9, 38, 23, 120);
    EXPECT_STREQ(Time_Stamp(), "20-04-17 09:38:23.120");
    EXPECT_STREQ(Time_Stamp_Short(), "20-04-17 09:38:23");
    // The part up to the seconds is kept for its second only: each field that
    // moves shows, and the milliseconds always.
    struct Moment {
        int year, month, day, hour, minute, second, millis;
        const char* stamp;
    };
    // From the third row on the second stays 24 while minute, hour, day, month and year move in
    // turn. A kept stamp checked by its second alone would be stale in each of those rows.
    const Moment moments[] = {
        {2020, 4, 17, 9, 38, 23, 7, "20-04-17 09:38:23.007"},   {2020, 4, 17, 9, 38, 23, 999, "20-04-17 09:38:23.999"},
        {2020, 4, 17, 9, 38, 24, 0, "20-04-17 09:38:24.000"},   {2020, 4, 17, 9, 39, 24, 0, "20-04-17 09:39:24.000"},
        {2020, 4, 17, 10, 39, 24, 5, "20-04-17 10:39:24.005"},  {2020, 4, 18, 10, 39, 24, 5, "20-04-18 10:39:24.005"},
        {2020, 5, 18, 10, 39, 24, 50, "20-05-18 10:39:24.050"}, {2021, 5, 18, 10, 39, 24, 50, "21-05-18 10:39:24.050"},
    };
    for (const Moment& m : moments) {
        clock.Set_Local(m.year, m.month, m.day, m.hour, m.minute, m.second, m.millis);
        EXPECT_STREQ(Time_Stamp(), m.stamp);
    }
    clock.Set_Local(2020, 4, 17, 9, 38, 23, 120);

    Log_Capture cap;
    Log_Line_Begin();
    Log_Line_Add("%s", "head ");
    std::string big(Log_Line_Capacity, 'b');
    Log_Line_Add("%s", big.c_str());  // cut at the capacity
    Log_Line_Add("tail");
    // The head takes 5 places, so 5 of the b letters no longer fit and the tail finds no room at
    // all. The position stops at the capacity and does not run past it.
    EXPECT_EQ(Log_Line_Ptr, Log_Line_Capacity);
    Log_Line_Write();
    std::string out = cap.Text();
    // Exactly the buffer is written, with no line feed added.
    EXPECT_EQ(out.size(), Log_Line_Capacity);
    EXPECT_EQ(out.substr(0, 6), "head b");
    Reset_All();
}

}  // namespace
