// Receipts and service prints written to files: names, the shared counter,
// the final rename that never replaces, the copy through a temporary name,
// every failure with its error line, and no part of a receipt left behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "engine/receipts.h"
#include "legacy/variant.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"

namespace {

// The fixture's fake clock stands at this second, so the file names can be predicted: stamp, kind,
// number, ending.
const std::string Stamp = "20261216_093823";

// "POS -- text" in this program, "-- POS text" in the legacy one.
std::string Line(const std::string& text) { return (Is_Legacy ? "-- POS " : "POS -- ") + text; }

class Receipts : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        // Set after Reset_All, which returns the settings to their start-up state. Print_Dir is
        // put in front of the file name as it stands, so the slash at its end is needed.
        Print_Dir = dir.File("Print/").c_str();
        ASSERT_EQ(Plat_Mkdir(dir.File("Print").c_str()), 0u);
    }
    std::string P(const std::string& name) { return dir.File("Print/" + name); }

    Fake_Clock clock;
    Temp_Dir dir;
};

// Flag 0x01 gives a customer receipt, also together with 0x04, as in the last row; 0x04 alone
// gives a store receipt, and in service mode with flags 0 the kind is ServicePrint. The number
// runs on across the kinds: 0, 1, 2, 3.
TEST_F(Receipts, NamesFollowKindAndOneCounter) {
    Log_Capture log;
    struct Case {
        const char* text;
        int flags;
        int mode;
        const char* kind;
    } cases[] = {
        {"<a/>", 0x01, PRINT_FILE_RECEIPT, "_Customer_"},
        {"EOD", 0, PRINT_FILE_SERVICE, "_ServicePrint_"},
        {"<b/>", 0x04, PRINT_FILE_RECEIPT, "_Store_"},
        {"<c/>", 0x05, PRINT_FILE_RECEIPT, "_Customer_"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Skipping before n++ matters: the row takes no number from the receipts' count.
        if (Is_Legacy && c.mode == PRINT_FILE_SERVICE) continue;  // numbered apart there
        const std::string name = Stamp + c.kind + std::to_string(n++);
        EXPECT_EQ(Print_To_File(c.text, c.flags, "", c.mode), 1) << name;
        EXPECT_EQ(Read_File(P(name + ".dat")), std::string(c.text) + "\n\n") << name;
        EXPECT_FALSE(File_Exists(P(name + ".tmp"))) << name;
        EXPECT_EQ(Plat_File_Mode(P(name + ".dat").c_str()), 0640) << name;
        const std::string text = log.Text();
        EXPECT_NE(text.find(Line((Is_Legacy ? "Write to: '" : "Write to : '") + P(name + ".tmp") + "'\n")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(Line("Rename to: '" + P(name + ".dat") + "'\n")), std::string::npos) << text;
    }
}

// The copy is a second file with the same name, text and mode 0640. Its temporary name is the full
// name plus ".tmp", so "x.dat" gives "x.dat.tmp" and not "x.tmp", and that name must be gone at
// the end.
TEST_F(Receipts, CopyGoesThroughATemporaryName) {
    ASSERT_EQ(Plat_Mkdir(dir.File("out").c_str()), 0u);
    Log_Capture log;
    EXPECT_EQ(Print_To_File("<x/>", 1, dir.File("out/").c_str(), PRINT_FILE_RECEIPT), 1);
    const std::string name = Stamp + "_Customer_0.dat";
    EXPECT_EQ(Read_File(P(name)), "<x/>\n\n");
    EXPECT_EQ(Read_File(dir.File("out/" + name)), "<x/>\n\n");
    EXPECT_EQ(Plat_File_Mode(dir.File("out/" + name).c_str()), 0640);
    EXPECT_FALSE(File_Exists(dir.File("out/" + name + ".tmp")));
    EXPECT_NE(log.Text().find(Line((Is_Legacy ? "Copy  to: '" : "Copy   to: '") + dir.File("out/" + name) + "'\n")),
              std::string::npos)
        << log.Text();
}

// A copy into Print_Dir itself would meet the receipt just written under the same name. The four
// spellings differ as text, so comparing the strings is not enough to recognise the directory.
TEST_F(Receipts, CopyDirThatIsPrintDirUnderAnotherSpellingIsNoCopy) {
    ASSERT_EQ(symlink(dir.File("Print").c_str(), dir.File("alias").c_str()), 0);
    const std::string spellings[] = {dir.File("Print/"), dir.File("Print/./"), dir.File("alias/"),
                                     dir.File("x/../Print/")};
    // "x/../Print/" resolves only when x exists, so x is made before the loop.
    ASSERT_EQ(Plat_Mkdir(dir.File("x").c_str()), 0u);
    int n = 0;
    for (const std::string& copy_dir : spellings) {
        Log_Capture log;
        EXPECT_EQ(Print_To_File("<y/>", 0, copy_dir.c_str(), PRINT_FILE_RECEIPT), 1) << copy_dir;
        const std::string name = Stamp + "_Store_" + std::to_string(n++) + ".dat";
        EXPECT_EQ(Read_File(P(name)), "<y/>\n\n");
        EXPECT_FALSE(File_Exists(P(name + ".tmp")));
        EXPECT_EQ(log.Text().find("Copy"), std::string::npos) << log.Text();
    }
}

// The result is 0 although the receipt is complete in Print_Dir: a failed copy fails the whole
// call but does not take back the .dat.
TEST_F(Receipts, CopyDirMissingFailsButKeepsTheDat) {
    Log_Capture log;
    EXPECT_EQ(Print_To_File("<z/>", 1, dir.File("nowhere/").c_str(), PRINT_FILE_RECEIPT), 0);
    const std::string name = Stamp + "_Customer_0.dat";
    EXPECT_EQ(Read_File(P(name)), "<z/>\n\n");
    const std::string want = Is_Legacy ? "ERROR COPY FILE '" + P(name) + "' TO '" + dir.File("nowhere/" + name) + "' - 3 !!!\n"
                                       : "ERROR COPY FILE '" + P(name) + "' TO '" + dir.File("nowhere/" + name) + "' - #3 !!!\n";
    EXPECT_NE(log.Text().find(Line(want)), std::string::npos) << log.Text();
}

TEST_F(Receipts, ExistingDatIsNeverReplaced) {
    // A second run in the same second starts its counter again: the names
    // already taken are skipped, a leftover ".tmp" included.
    Write_File(P(Stamp + "_Customer_0.dat"), "first run");
    Write_File(P(Stamp + "_Customer_1.tmp"), "failed earlier");
    Write_File(P(Stamp + "_Customer_2.dat"), "first run too");
    // Number 0 is taken by a .dat, so the receipt ends as number 1. The old _1.tmp keeps its text,
    // which shows that the receipt was not written through it. The next receipt finds number 2
    // taken and ends as number 3.
    EXPECT_EQ(Print_To_File("<n/>", 1, "", PRINT_FILE_RECEIPT), 1);
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_0.dat")), "first run");
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_1.tmp")), "failed earlier");
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_2.dat")), "first run too");
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_1.dat")), "<n/>\n\n");
    EXPECT_FALSE(File_Exists(P(Stamp + "_Customer_0.tmp")));
    // Two receipts in the same second get two names.
    EXPECT_EQ(Print_To_File("<m/>", 1, "", PRINT_FILE_RECEIPT), 1);
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_3.dat")), "<m/>\n\n");
    EXPECT_FALSE(File_Exists(P(Stamp + "_Customer_2.tmp")));
}

// One path has no directory at all, the other has a plain file in its place. The line is compared
// up to the kind and not further, so the file number does not matter.
TEST_F(Receipts, UnwritableDirectoryFailsWithItsLine) {
    Write_File(dir.File("file"), "");
    struct Case {
        std::string print_dir;
    } cases[] = {{dir.File("missing/")}, {dir.File("file/")}};
    for (const Case& c : cases) {
        Print_Dir = c.print_dir.c_str();
        Log_Capture log;
        EXPECT_EQ(Print_To_File("<r/>", 0, "", PRINT_FILE_RECEIPT), 0);
        EXPECT_NE(log.Text().find(Line("ERROR OPEN FILE '" + c.print_dir + Stamp + "_Store_")), std::string::npos)
            << log.Text();
    }
}

TEST_F(Receipts, FullFolderLeavesNoTmpAndNamesTheReason) {
    // The file size limit fails the write as a full folder does, after part
    // of the text is in the file.
    const std::string text(20000, 'r');
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Without SIG_IGN the signal would end the test process. Ignored, the write past 8192 of the
    // 20000 bytes fails with EFBIG, an error the code under test can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    // Only the soft limit is lowered; the hard limit keeps its value, so the old soft limit can be
    // set again without privileges.
    r.rlim_cur = 8192;
    Log_Capture log;
    setrlimit(RLIMIT_FSIZE, &r);
    const int rc = Print_To_File(text.c_str(), 1, "", PRINT_FILE_RECEIPT);
    // Limit and handler go back before the first check, since an ASSERT that returns early would
    // leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, 0);
    const std::string tmp = P(Stamp + "_Customer_0.tmp");
    EXPECT_FALSE(File_Exists(tmp));
    EXPECT_FALSE(File_Exists(P(Stamp + "_Customer_0.dat")));
    const std::string head = Line("ERROR WRITE TO FILE '" + tmp + "' #");
    const size_t at = log.Text().find(head);
    ASSERT_NE(at, std::string::npos) << log.Text();
    const std::string line = log.Text().substr(at, log.Text().find('\n', at) - at);
    EXPECT_NE(line.find(std::string(" - ") + Plat_Errno_Text(EFBIG) + " !!!"), std::string::npos) << line;
}

TEST_F(Receipts, EmptyPrintDirWritesIntoTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.File("Print").c_str()), 0);
    Print_Dir.clear();
    const int rc = Print_To_File("<c/>", 1, "", PRINT_FILE_RECEIPT);
    // The directory is changed back before the result is checked, so a failed call does not leave
    // later tests running inside the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Read_File(P(Stamp + "_Customer_0.dat")), "<c/>\n\n");
}

// In the legacy program a service print keeps its .tmp name in Print_Dir, and its copy ends in
// .txt. It has a count of its own: receipt 0, service print 0, then receipt 1.
TEST_F(Receipts, LegacyServicePrintStaysTmpAndIsCopiedAsTxt) {
    if (!Is_Legacy) GTEST_SKIP() << "the legacy program's form";
    ASSERT_EQ(Plat_Mkdir(dir.File("eod").c_str()), 0u);
    EXPECT_EQ(Print_To_File("<a/>", 1, "", PRINT_FILE_RECEIPT), 1);
    Log_Capture log;
    EXPECT_EQ(Print_To_File("Subtotal", 0, dir.File("eod/").c_str(), PRINT_FILE_SERVICE), 1);
    const std::string name = Stamp + "_ServicePrint_0";
    EXPECT_EQ(Read_File(P(name + ".tmp")), "Subtotal\n\n");
    EXPECT_EQ(Read_File(dir.File("eod/" + name + ".txt")), "Subtotal\n\n");
    EXPECT_FALSE(File_Exists(dir.File("eod/" + name + ".txt.tmp")));
    EXPECT_NE(log.Text().find("-- POS Write to: '" + P(name + ".tmp") + "'\n"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("-- POS Copy  to: '" + dir.File("eod/" + name + ".txt") + "'\n"), std::string::npos)
        << log.Text();
    // Receipts keep their own numbers.
    EXPECT_EQ(Print_To_File("<b/>", 0, "", PRINT_FILE_RECEIPT), 1);
    EXPECT_TRUE(File_Exists(P(Stamp + "_Store_1.dat")));
}

}  // namespace
