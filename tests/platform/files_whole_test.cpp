// Whole-file writing: new files with an exact mode, writes that report every
// short write, renames that never replace, directories compared by identity.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

// Files may not grow past `bytes` while it lives (a full disk, as a write
// sees it).
class File_Size_Limit {
public:
    explicit File_Size_Limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~File_Size_Limit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
    }
    File_Size_Limit(const File_Size_Limit&) = delete;
    File_Size_Limit& operator=(const File_Size_Limit&) = delete;

private:
    rlimit saved{};
    void (*old_handler)(int) = nullptr;
};

TEST(FilesWhole, CreateNewIsExclusiveWithExactMode) {
    Temp_Dir dir;
    const mode_t old_mask = umask(0);
    const int fd = Plat_Create_New(dir.File("a").c_str());
    umask(old_mask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Plat_Close_Fd(fd), 0u);
    EXPECT_EQ(Plat_File_Mode(dir.File("a").c_str()), 0640);
    EXPECT_EQ(Plat_Create_New(dir.File("a").c_str()), -1);
    EXPECT_EQ(Plat_Last_Error(), static_cast<uint32_t>(WIN_ERROR_FILE_EXISTS));
    EXPECT_EQ(Plat_Create_New(dir.File("missing/a").c_str()), -1);
    EXPECT_EQ(Plat_Last_Error(), static_cast<uint32_t>(WIN_ERROR_PATH_NOT_FOUND));
}

TEST(FilesWhole, ShortWriteIsAnError) {
    Temp_Dir dir;
    const int fd = Plat_Create_New(dir.File("big").c_str());
    ASSERT_GE(fd, 0);
    const std::string data(10000, 'x');
    uint32_t rc;
    {
        File_Size_Limit limit(4096);
        rc = Plat_Write_All(fd, data.data(), data.size());
    }
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(Plat_Close_Fd(fd), 0u);
    EXPECT_EQ(Plat_File_Size(dir.File("big").c_str()), 4096);
}

TEST(FilesWhole, WriteSyncCloseKeepEveryByte) {
    Temp_Dir dir;
    const int fd = Plat_Create_New(dir.File("f").c_str());
    ASSERT_GE(fd, 0);
    const std::string data(70000, 'y');
    EXPECT_EQ(Plat_Write_All(fd, data.data(), data.size()), 0u);
    EXPECT_EQ(Plat_Sync(fd), 0u);
    EXPECT_EQ(Plat_Close_Fd(fd), 0u);
    EXPECT_EQ(Read_File(dir.File("f")), data);
    EXPECT_NE(Plat_Close_Fd(fd), 0u);  // already closed
}

TEST(FilesWhole, RenameNeverReplaces) {
    Temp_Dir dir;
    Write_File(dir.File("src"), "new");
    Write_File(dir.File("dst"), "old");
    EXPECT_EQ(Plat_Rename_No_Replace(dir.File("src").c_str(), dir.File("dst").c_str()),
              static_cast<uint32_t>(WIN_ERROR_FILE_EXISTS));
    EXPECT_EQ(Read_File(dir.File("dst")), "old");
    EXPECT_EQ(Read_File(dir.File("src")), "new");
    EXPECT_EQ(Plat_Rename_No_Replace(dir.File("src").c_str(), dir.File("free").c_str()), 0u);
    EXPECT_EQ(Read_File(dir.File("free")), "new");
    EXPECT_FALSE(File_Exists(dir.File("src")));
    EXPECT_EQ(Plat_Rename_No_Replace(dir.File("src").c_str(), dir.File("x").c_str()),
              static_cast<uint32_t>(WIN_ERROR_FILE_NOT_FOUND));
}

TEST(FilesWhole, SameDirByIdentityNotSpelling) {
    Temp_Dir dir;
    ASSERT_EQ(Plat_Mkdir(dir.File("p").c_str()), 0u);
    ASSERT_EQ(Plat_Mkdir(dir.File("q").c_str()), 0u);
    ASSERT_EQ(symlink(dir.File("p").c_str(), dir.File("link").c_str()), 0);
    Write_File(dir.File("file"), "x");
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {dir.File("p/"), dir.File("p/"), true},
        {dir.File("p/"), dir.File("p/./"), true},
        {dir.File("p/"), dir.File("q/../p/"), true},
        {dir.File("p/"), dir.File("link/"), true},
        {dir.File("p/"), dir.File("q/"), false},
        {dir.File("p/"), dir.File("none/"), false},
        {dir.File("file"), dir.File("file"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Plat_Same_Dir(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_TRUE(Plat_Same_Dir("", cwd));
}

}  // namespace

namespace {

// The log's stream against a file that cannot grow past a limit (a full
// disk, as a write sees it): it keeps whole lines only, whatever the limit
// and wherever its buffer is handed on, counts the lines it lost, and writes
// on as soon as the file can grow again.
TEST(FilesWhole, ASizedStreamWritesLinesWholeOrNotAtAll) {
    auto line = [](int n) { return std::to_string(n) + " <CardServiceRequest RequestType=\"CardPayment\">\n"; };
    const size_t length = line(0).size();
    for (rlim_t room : {rlim_t{0}, rlim_t{25}, rlim_t{70}, rlim_t{130}}) {
        SCOPED_TRACE(room);
        Temp_Dir dir;
        Plat_Sized_File record;
        FILE* f = Plat_Open_Append_Sized(dir.File("log").c_str(), &record);
        ASSERT_NE(f, nullptr);
        // A small buffer: the stream hands it on in the middle of lines.
        setvbuf(f, nullptr, _IOFBF, 16);
        {
            File_Size_Limit limit(room);
            for (int n = 0; n < 6; ++n) fputs(line(n).c_str(), f);
            fflush(f);
        }
        EXPECT_TRUE(record.failing);
        for (int n = 6; n < 9; ++n) fputs(line(n).c_str(), f);
        fflush(f);
        EXPECT_EQ(Plat_Close(f), 0);
        const int kept = static_cast<int>(room / length);
        std::string expected;
        for (int n = 0; n < kept; ++n) expected += line(n);
        for (int n = 6; n < 9; ++n) expected += line(n);
        EXPECT_EQ(Read_File(dir.File("log")), expected);
        EXPECT_EQ(record.lost_lines, 6 - kept);
        EXPECT_EQ(record.failure_errno, EFBIG);
        EXPECT_FALSE(record.failing);
        EXPECT_EQ(record.size, static_cast<int64_t>(expected.size()));
    }
}

}  // namespace
