// The log check of every idle pass must not restart the log again and again:
// the fallback log is archived by its own path, and a move that fails is
// tried again only after the log has grown by another log_size.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "legacy/variant.h"
#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

class Log_Restart_Loop : public ::testing::Test {
protected:
    Temp_Dir dir;
    Fake_Clock clock;

    void SetUp() override {
        Reset_All();
        Plat_Set_Module_Dir(dir.Path().c_str());
        Module_Dir = dir.Path().c_str();
        log_dir = dir.Path().c_str();
        log_size = 1;
        log_archive = 2;
    }
    void TearDown() override { Reset_All(); }
    // Grows the open log past the size that restarts it.
    static void Grow(size_t bytes) {
        Log_Printf("%s\n", std::string(bytes, 'g').c_str());
        Log_Flush();
    }
};

TEST_F(Log_Restart_Loop, TheFallbackLogIsArchivedByItsOwnPath) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy log restarts at 1000 units";
    // The configured folder cannot be opened: the log goes to zanther.log.
    Log_File_Path = dir.File("missing/opi.log").c_str();
    ASSERT_TRUE(Log_Restart());
    ASSERT_TRUE(File_Exists(dir.File("zanther.log")));
    Grow(2100);
    ASSERT_TRUE(Log_Restart());
    EXPECT_TRUE(File_Exists(dir.File("zanther.log.01")));
    // The fresh fallback log is small: the next checks leave it alone.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Log_Restart());
    Log_Close();
    EXPECT_LT(Read_File(dir.File("zanther.log")).size(), 2000u);
    EXPECT_EQ(clock.Slept_Ms(), 100);
}

TEST_F(Log_Restart_Loop, AFailedMoveIsTriedAgainOnlyAfterAnotherLogSize) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy log restarts at 1000 units";
    Log_File_Path = dir.File("opi.log").c_str();
    log_archive = 1;
    ASSERT_TRUE(Log_Restart());
    // A folder where archive 01 would go: the move fails.
    ASSERT_EQ(mkdir(dir.File("opi.log.01").c_str(), 0700), 0);
    Grow(2100);
    ASSERT_TRUE(Log_Restart());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Log_Restart());
    Log_Flush();
    std::string text = Read_File(dir.File("opi.log"));
    EXPECT_EQ(Count_In(text, "ERROR RENAME LOG FILE"), 1u) << text;
    EXPECT_EQ(Count_In(text, "Restart log\n"), 2u) << text;  // the end line and the header's line, once
    EXPECT_EQ(clock.Slept_Ms(), 100);
    // Another log_size later it is tried once more.
    Grow(2100);
    ASSERT_TRUE(Log_Restart());
    ASSERT_TRUE(Log_Restart());
    Log_Flush();
    text = Read_File(dir.File("opi.log"));
    EXPECT_EQ(Count_In(text, "ERROR RENAME LOG FILE"), 2u) << text;
    // The daily request restarts it whatever the size.
    Log_Restart_Request = true;
    ASSERT_TRUE(Log_Restart());
    Log_Close();
    EXPECT_EQ(Count_In(Read_File(dir.File("opi.log")), "ERROR RENAME LOG FILE"), 3u);
}

TEST_F(Log_Restart_Loop, LegacyFallbackLogIsArchivedByItsOwnPath) {
    if constexpr (!Is_Legacy) GTEST_SKIP();
    Log_File_Path = dir.File("missing/opi.log").c_str();
    ASSERT_TRUE(Log_Restart());
    ASSERT_TRUE(File_Exists(dir.File("zanther.log")));
    // The legacy log file takes only the header; grow the file itself.
    Write_File(dir.File("zanther.log"), std::string(1000 * 1000 + 10, 'g'));
    ASSERT_TRUE(Log_Restart());
    EXPECT_TRUE(File_Exists(dir.File("zanther.log.01")));
    ASSERT_TRUE(Log_Restart());
    EXPECT_EQ(clock.Slept_Ms(), 100);
}

}  // namespace
