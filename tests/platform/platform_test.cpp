#include "platform/process.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error_text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/os_info.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "tests/support/test_support.h"

namespace {

// The XML parser's salt: drawn once, never 0, the same for every later
// parser reset.
TEST(Platform, ProcessSaltIsDrawnOnceAndNeverZero) {
    uint64_t first = Plat_Process_Salt();
    EXPECT_NE(first, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Plat_Process_Salt(), first);
}

TEST(Platform, ErrnoMapsToWindowsCodes) {
    struct Case {
        int err;
        uint32_t code;
        const char* text;
    } cases[] = {
        {ENOENT, 2, "PORT OR FILE NOT FOUND"},
        {ENOTDIR, 3, "PATH NOT FOUND"},
        {EACCES, 5, "ACCESS IS DENIED"},
        {EBADF, 6, "THE HANDLE IS INVALID"},
        {EINVAL, 87, "INVALID PARAMETER"},
        {EEXIST, 183, "?"},
        // A write past the file-size limit.
        {EFBIG, 223, "?"},
        {ELOOP, 1921, "?"},
        // No Windows code: the errno is carried, and its text is the system's.
        {EOWNERDEAD, 0x20000000u | EOWNERDEAD, "Owner died"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Plat_Map_Errno(c.err), c.code) << c.err;
        EXPECT_STREQ(Error_Text(Plat_Map_Errno(c.err)), c.text) << c.err;
    }
    EXPECT_STREQ(Error_Text(10054), "CONNECTION RESET BY PEER");
    EXPECT_STREQ(Error_Text(0), "?");
}

// No errno shows as the "unmapped" value (#4294967295, #-1) in a log line,
// in a file call or in a socket call.
TEST(Platform, EveryErrnoHasACodeOfItsOwn) {
    for (int err = 1; err < 134; ++err) {
        EXPECT_NE(Plat_Map_Errno(err), WIN_ERROR_UNMAPPED) << err;
        EXPECT_NE(Plat_Net_Map_Errno(err), WIN_ERROR_UNMAPPED) << err;
        EXPECT_STRNE(Error_Text(Plat_Map_Errno(err)), "") << err;
    }
    Plat_Set_Last_Error_From_Errno(EFBIG);
    EXPECT_STREQ(Wsa_Error_Text(), "#223 - ?");
}

TEST(Platform, LastErrorIsKeptAcrossOtherCalls) {
    Temp_Dir dir;
    EXPECT_EQ(Plat_Open_Read(dir.File("missing").c_str()), nullptr);
    EXPECT_EQ(Plat_Last_Error(), 2u);
    // Writing a file (as a log line would) leaves the platform's error alone.
    Write_File(dir.File("x"), "y");
    EXPECT_EQ(Plat_Last_Error(), 2u);
}

TEST(Platform, ModuleDirAndSeparators) {
    std::string real = Plat_Module_Dir();
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.back(), '/');
    EXPECT_EQ(std::string(Plat_Module_Path()).rfind(real, 0), 0u);
    Plat_Set_Module_Dir("/tmp/x");
    EXPECT_STREQ(Plat_Module_Dir(), "/tmp/x/");
    Plat_Set_Module_Dir(nullptr);
    EXPECT_EQ(Plat_Module_Dir(), real);

    char path[] = "Log\\sub\\opi.log";
    Plat_Normalize_Separators(path);
    EXPECT_STREQ(path, "Log/sub/opi.log");
}

// An upgrade copies the new build beside the running one and renames it
// over it: the system then names the running file "<path> (deleted)". The
// program's own path stays the one it was started from, where the new build
// now is.
TEST(Platform, OwnPathIsThePathStartedFromAfterTheFileIsReplaced) {
    Path_Text at_start;
    ASSERT_TRUE(Plat_Own_Path(at_start));
    EXPECT_STREQ(at_start.c_str(), Plat_Module_Path());
    const Plat_Exe_Link_Fn real = Plat_Exe_Link;
    Plat_Exe_Link = [](char* buf, size_t cap) -> long {
        const char replaced[] = "/opt/zanther/zanther (deleted)";
        const size_t n = sizeof replaced - 1 < cap ? sizeof replaced - 1 : cap;
        memcpy(buf, replaced, n);
        return static_cast<long>(n);
    };
    Path_Text later;
    const bool have = Plat_Own_Path(later);
    Plat_Exe_Link = real;
    ASSERT_TRUE(have);
    EXPECT_STREQ(later.c_str(), at_start.c_str());
}

TEST(Platform, OsRelease) {
    Temp_Dir dir;
    Write_File(dir.File("os"), "ID=debian\nVERSION_ID='12'\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    Plat_Set_Os_Release_Path(dir.File("os").c_str());
    char pretty[64], version[8];
    ASSERT_TRUE(Plat_Os_Release(pretty, sizeof pretty, version, sizeof version));
    EXPECT_STREQ(pretty, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_STREQ(version, "12");
    // A value longer than the caller's buffer is cut, not overrun.
    char small[8];
    ASSERT_TRUE(Plat_Os_Release(small, sizeof small, version, sizeof version));
    EXPECT_STREQ(small, "Debian ");
    Plat_Set_Os_Release_Path(dir.File("none").c_str());
    EXPECT_FALSE(Plat_Os_Release(pretty, sizeof pretty, version, sizeof version));
    Plat_Set_Os_Release_Path(nullptr);
}

TEST(Platform, RenameReportsMissingSource) {
    Temp_Dir dir;
    EXPECT_EQ(Plat_Rename(dir.File("a").c_str(), dir.File("b").c_str()), 2u);
    Write_File(dir.File("a"), "1");
    Write_File(dir.File("b"), "2");
    EXPECT_EQ(Plat_Rename(dir.File("a").c_str(), dir.File("b").c_str()), 0u);
    EXPECT_EQ(Read_File(dir.File("b")), "1");
}

TEST(Platform, FakeClockRunsLongSleepsAtOnce) {
    Fake_Clock clock;
    int64_t start = Plat_Mono_Seconds();
    Plat_Sleep_Ms(600000);
    EXPECT_EQ(Plat_Mono_Seconds() - start, 600);
    Plat_Sleep_Ms(0);
    EXPECT_EQ(clock.Slept_Ms(), 600000);
}

}  // namespace

TEST(Platform_Files, CopyNeverTruncatesItsOwnSource) {
    Temp_Dir dir;
    Write_File(dir.File("a"), "receipt");
    EXPECT_EQ(Plat_Copy_File(dir.File("a").c_str(), dir.File("b").c_str()), 0u);
    EXPECT_EQ(Read_File(dir.File("b")), "receipt");
    // A copy over a longer file leaves only the copied bytes.
    Write_File(dir.File("c"), "a much longer old text");
    EXPECT_EQ(Plat_Copy_File(dir.File("a").c_str(), dir.File("c").c_str()), 0u);
    EXPECT_EQ(Read_File(dir.File("c")), "receipt");
    // The same file under another spelling is refused, and its bytes stay.
    EXPECT_NE(Plat_Copy_File(dir.File("a").c_str(), (dir.Path() + "./a").c_str()), 0u);
    EXPECT_EQ(Read_File(dir.File("a")), "receipt");
}

TEST(Platform_Files, DirectoryIsNotAFileToRead) {
    Temp_Dir dir;
    Plat_Set_Last_Error(0);
    EXPECT_EQ(Plat_Open_Read(dir.Path().c_str()), nullptr);
    EXPECT_EQ(Plat_Last_Error(), 5u);
    EXPECT_NE(Plat_Append_Whole(dir.Path().c_str(), "x", 1), 0u);
}
