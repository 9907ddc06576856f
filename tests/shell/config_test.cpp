/*
 * Checks how a configuration text turns into settings, derived values and log lines, for two
 * programs built from the same test source, with Is_Legacy choosing the expected side. A typical
 * case calls Fresh for program start state, Cfg to write zanther.cfg into a temporary folder and
 * Load to read it, then compares the global settings, directly or through Value_Of, and the log
 * through Logged. Settings, derived values and the log are process-wide, so a case that skips
 * Fresh inherits what the one before it left; the reload tests use this on purpose. Three tests
 * walk Settings_Table itself, so they also cover rows added to it later.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/key_text.h"
#include "legacy/variant.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"
#include "shell/pmg_note.h"
#include "shell/gateway_choice.h"

namespace {

// A program folder with zanther.cfg in a temporary directory, an empty root
// folder for "DKP.TXT", a fake clock, and the log captured (the legacy program
// logs to standard output) or read from the log file (the service).
class Config : public ::testing::Test {
protected:
    // The old working directory has to be saved before the change. The tests expect relative
    // results such as "Print/" to appear below dir, which holds because the process runs inside
    // that folder. SampleConfiguration also starts its search from saved_cwd.
    void SetUp() override {
        saved_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        Fresh();
    }
    // The capture and the clock go before Reset_All, in the same order as in Fresh. The working
    // directory is put back here because dir is destroyed with the fixture, after TearDown, and
    // the process must not still be standing in it.
    void TearDown() override {
        capture.reset();
        clock.reset();
        Reset_All();
        std::filesystem::current_path(saved_cwd);
    }

    // Program start state with the program folder (dir unless given), the
    // fake clock and a fresh capture of the log.
    void Fresh(const Temp_Dir* program = nullptr, int64_t epoch = 1760000000) {
        // The old capture and clock are dropped first. Assigning a new make_unique result builds
        // the new object before it destroys the old one, so without these resets two captures or
        // two clocks would exist at the same time.
        capture.reset();
        clock.reset();
        Reset_All();
        // The log folder of the previous case goes, so that its lines cannot satisfy a later
        // Logged. Other files in dir stay: zanther.cfg, DKP.TXT, Print and ZANTHER.ERR survive
        // Fresh, and a test that depends on their absence removes them itself.
        std::filesystem::remove_all(dir.File("Log"));
        clock = std::make_unique<Fake_Clock>();
        // The epoch decides which gateway server is drawn first, so the tests of that draw pass
        // different values and the others share the default.
        clock->epoch = epoch;
        // With another program folder the reader no longer looks into dir, so the caller has to
        // write zanther.cfg there itself, because Cfg writes to dir whatever was given here. The
        // root folder stays the fixture's, which keeps a DKP.TXT on the machine's real root out of
        // the tests.
        Plat_Set_Module_Dir((program != nullptr ? program : &dir)->Path().c_str());
        Config_Set_Root_Dir(root.Path().c_str());
        capture = std::make_unique<Log_Capture>();
    }

    // Replaces the whole file and leaves settings alone; nothing changes until Load. It may be
    // called before or after Fresh, and a second Cfg and Load without Fresh between them is a
    // reload.
    void Cfg(const std::string& text) { Write_File(dir.File("zanther.cfg"), text); }

    // Hands back the result of Read_Config, which the tests expect to be 1 after a file was read
    // and 0 in the service when there is none. The flush comes first so that buffered lines have
    // reached the capture or the file when Logged looks for them. Nothing is reset here, so
    // calling it twice reads the file over the current values.
    int Load() {
        int rc = Read_Config();
        Log_Flush();
        return rc;
    }

    // Everything logged so far: captured lines and, once the service has
    // opened its log file, the file.
    std::string Log_Text() {
        // The service's log file stays closed until the configuration has named it, so Log_File
        // can still be null here and the captured text is then the whole answer. The file is read
        // back by its path, through a second handle, so the stdio buffer of Log_File has to be
        // flushed first.
        std::string text = capture->Text();
        if (!Is_Legacy && Log_File != nullptr) {
            fflush(Log_File);
            text += Read_File(Log_File_Path.c_str());
        }
        return text;
    }

    // A plain substring search, so the expected text has to fix its own ends. With the closing
    // "\n", "- eft_speed = 15\n" does not match the line "- eft_speed = 15abc"; without it, it
    // would.
    bool Logged(const std::string& line) { return Log_Text().find(line) != std::string::npos; }

    // The folders are declared before the clock and the capture, so they are destroyed after them.
    Temp_Dir dir;
    Temp_Dir root;
    // The clock and the capture are held by pointer so that Fresh can end one and start another
    // several times within a test.
    std::unique_ptr<Fake_Clock> clock;
    std::unique_ptr<Log_Capture> capture;
    std::filesystem::path saved_cwd;
};

// The port a program has when the file sets none. The two texts differ in case as well as in kind,
// and the tests compare them exactly.
const char* Default_Port() { return Is_Legacy ? "usb" : "LAN"; }

// Gives the current value of a key as text, so one table can cover flags, numbers, ports and
// strings. An unknown key yields "<no row>", which equals no expected value, so a renamed or
// removed row shows up as a failed comparison naming the problem instead of a null access.
std::string Value_Of(const char* key) {
    const Setting_Row* row = Setting_Find(key);
    if (row == nullptr) return "<no row>";
    // Large enough for the longest value a line can set, which LineSyntax shows to be cut at 255
    // characters.
    char text[300];
    Setting_Value_Text(*row, text, sizeof text - 1);
    return text;
}

// The rows fix the grammar of a line: a blank or tab must stand before "=" but none is needed
// after it, the value is the first word, "#" ends it even inside a word (COM#1 gives COM), and
// keys are compared with their case. A last line without a newline counts, and "\r" is not part of
// the value.
TEST_F(Config, LineSyntax) {
    // The comment line is over 300 characters long and ends in text that looks like a setting. A
    // reader that took a long line in pieces would see that tail as a line of its own and set
    // COM9.
    const std::string long_comment = "# " + std::string(300, 'x') + " eft_port = COM9\n";
    // Longer than both limits tested below, the 255 characters of a value and the 19 of the
    // eft_ip_addr slot.
    const std::string long_value(300, 'a');
    struct Case {
        std::string file;
        std::string port;    // eft_port afterwards; "" = default
        std::string logged;  // a line that must be in the log; "" = no eft_port line at all
    } cases[] = {
        {"eft_port = COM1\n", "COM1", "- eft_port = COM1\n"},
        {"eft_port =COM1\n", "COM1", "- eft_port = COM1\n"},
        {"eft_port\t=\tCOM1\r\n", "COM1", "- eft_port = COM1\n"},
        {"  eft_port = COM1   # serial port\r\n", "COM1", "- eft_port = COM1\n"},
        {"eft_port = COM1 more words\n", "COM1", "- eft_port = COM1\n"},
        {"eft_port = COM#1\n", "COM", "- eft_port = COM\n"},
        {"eft_port = COM2", "COM2", "- eft_port = COM2\n"},
        {"eft_port= COM1\n", "", ""},
        {"eft_port=COM1\n", "", ""},
        {"# eft_port = COM1\n", "", ""},
        {"   # eft_port = COM1\n", "", ""},
        {"EFT_PORT = COM1\n", "", ""},
        {"eft_port = \n", "", ""},
        {"eft_port COM1\n", "", ""},
        {"unknown_key = 5\n", "", ""},
        // The tail of a long comment line is no line of its own.
        {long_comment, "", ""},
        {long_comment + "eft_port = COM4\n", "COM4", "- eft_port = COM4\n"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters, since the long comment rows would otherwise fill the failure
        // message.
        SCOPED_TRACE(c.file.substr(0, 60));
        Fresh();
        Cfg(c.file);
        EXPECT_EQ(Load(), 1);
        // The port is checked for refused lines too: such a line has to leave the default in place
        // and not an empty text.
        EXPECT_STREQ(eft_port.c_str(), c.port.empty() ? Default_Port() : c.port.c_str());
        if (c.logged.empty()) {
            // A taken line is logged as "- key = value", while a refused one is named as "- LINE n
            // (...)". This search therefore finds only a line that was really taken, and the note
            // about a refused one does not disturb it.
            EXPECT_FALSE(Logged("- eft_port =")) << Log_Text();
            EXPECT_FALSE(Logged("- unknown_key ="));
        } else {
            EXPECT_TRUE(Logged(c.logged)) << Log_Text();
        }
    }
    // A value is cut at 255 characters, a text slot at its capacity.
    Fresh();
    // The same 300 characters meet both limits: restart has room for the whole 255 and shows the
    // cut of the value, eft_ip_addr shows the shorter cut of its slot.
    Cfg("restart = " + long_value + "\neft_ip_addr = " + long_value + "\n");
    Load();
    EXPECT_EQ(std::string(restart.c_str()), std::string(255, 'a'));
    EXPECT_EQ(std::string(eft_ip_addr.c_str()), std::string(19, 'a'));
    EXPECT_TRUE(Logged("- restart = " + std::string(255, 'a') + "\n"));
    EXPECT_TRUE(Logged("CUT TO 19 CHARACTERS\n"));
}

// Numbers are read from their leading digits: "15abc" gives 15, "abc" gives 0, and "0x1" stops at
// the x and gives 0. Values beyond the type end at its limit, so 70000 becomes 32767 in the 16-bit
// currency, and a flag stores 1 for whatever is not 0. A port is the exception, because it is
// refused and the default stays; taken modulo 65536, 70000 would have become port 4464.
TEST_F(Config, NumbersAndTypes) {
    struct Case {
        const char* key;
        const char* value;
        // Compared with the text from Value_Of, so a flag is expected as "0" or "1" and not as the
        // number in the file.
        const char* stored;
        const char* main_log;    // the service logs the word as read
        const char* legacy_log;  // the legacy program logs the stored value
    } cases[] = {
        {"eft_speed", "15abc", "15", "- eft_speed = 15abc\n", "- eft_speed = 15\n"},
        {"eft_speed", "abc", "0", "- eft_speed = abc\n", "- eft_speed = 0\n"},
        {"eft_speed", "-5", "-5", "- eft_speed = -5\n", "- eft_speed = -5\n"},
        {"eft_speed", "+7", "7", "- eft_speed = +7\n", "- eft_speed = 7\n"},
        {"eft_speed", "99999999999999999999999", "2147483647", "- eft_speed = 99999999999999999999999\n",
         "- eft_speed = 2147483647\n"},
        {"eft_speed", "-3000000000", "-2147483648", "- eft_speed = -3000000000\n", "- eft_speed = -2147483648\n"},
        {"com_purge", "2", "1", "- com_purge = 2\n", "- com_purge = 1\n"},
        {"com_purge", "-1", "1", "- com_purge = -1\n", "- com_purge = 1\n"},
        {"com_purge", "0x1", "0", "- com_purge = 0x1\n", "- com_purge = 0\n"},
        {"currency", "70000", "32767", "- currency = 70000\n", "- currency = 32767\n"},
        {"currency", "-70000", "-32768", "- currency = -70000\n", "- currency = -32768\n"},
        {"menu_timeout", "7", "7", "- menu_timeout = 7\n", "- menu_timeout = 7\n"},
        {"eft_ip_port", "8080", "8080", "- eft_ip_port = 8080\n", "- eft_ip_port = 8080\n"},
        {"eft_ip_port", "65535", "65535", "- eft_ip_port = 65535\n", "- eft_ip_port = 65535\n"},
        // Ports outside 1..65535 are refused, not stored modulo 65536.
        {"eft_ip_port", "70000", "11146", "- LINE 1 (eft_ip_port = 70000): PORT OUT OF RANGE 1..65535, 11146 USED\n",
         "- LINE 1 (eft_ip_port = 70000): PORT OUT OF RANGE 1..65535, 11146 USED\n"},
        {"eft_ip_port", "0", "11146", "- LINE 1 (eft_ip_port = 0): PORT OUT OF RANGE 1..65535, 11146 USED\n",
         "- LINE 1 (eft_ip_port = 0): PORT OUT OF RANGE 1..65535, 11146 USED\n"},
        {"pos_main_port", "-1", "11143", "- LINE 1 (pos_main_port = -1): PORT OUT OF RANGE 1..65535, 11143 USED\n",
         "- LINE 1 (pos_main_port = -1): PORT OUT OF RANGE 1..65535, 11143 USED\n"},
        {"bt_enter", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ABCDEFGHIJKLMNOPQRST",
         "- LINE 1 (bt_enter = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123): CUT TO 20 CHARACTERS\n",
         "- LINE 1 (bt_enter = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123): CUT TO 20 CHARACTERS\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Fresh();
        Cfg(std::string(c.key) + " = " + c.value + "\n");
        Load();
        EXPECT_EQ(Value_Of(c.key), c.stored);
        EXPECT_TRUE(Logged(Is_Legacy ? c.legacy_log : c.main_log)) << Log_Text();
    }
}

// Loading copies the bt_ settings into Key_Text_Table, so the menu shows the configured words. The
// 30 characters given for bt_yes arrive as the first 20, A to T, because that is what the setting
// itself keeps.
TEST_F(Config, MenuKeyTextsFollowTheButtonKeys) {
    Cfg("bt_enter = OK\nbt_cancel = Storno\nbt_no = Ne\nbt_yes = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n");
    Load();
    EXPECT_STREQ(Key_Text_Table[Key_Row_Enter].KeyText.c_str(), "OK");
    EXPECT_STREQ(Key_Text_Table[Key_Row_Cancel].KeyText.c_str(), "Storno");
    EXPECT_STREQ(Key_Text_Table[Key_Row_No].KeyText.c_str(), "Ne");
    EXPECT_STREQ(Key_Text_Table[Key_Row_Yes].KeyText.c_str(), "ABCDEFGHIJKLMNOPQRST");
    // The configuration replaces KeyText alone; the KeyCode of the same row has to stay, and so
    // does the text of row 4, for which this file has no key.
    EXPECT_STREQ(Key_Text_Table[Key_Row_Yes].KeyCode.c_str(), "31");
    EXPECT_STREQ(Key_Text_Table[4].KeyText.c_str(), "2");
    // The row after the last one is the end mark of the table, with an empty KeyCode. It is
    // checked after loading because a text written one row too far would show here.
    EXPECT_TRUE(Key_Text_Table[Key_Text_Rows].KeyCode.empty());
    // Brings back the built-in texts, so "OK" from the file above is gone without another load.
    Key_Text_Reset();
    EXPECT_STREQ(Key_Text_Table[Key_Row_Enter].KeyText.c_str(), "Enter");
}

TEST_F(Config, FirstVersusLastOccurrence) {
    Cfg("eft_port = COM1\nlog_name = first\neft_port = COM3\nlog_name = second\n");
    Load();
    // The service takes the last line of a key, the legacy program the first;
    // both take the first log_name.
    EXPECT_STREQ(eft_port.c_str(), Is_Legacy ? "COM1" : "COM3");
    // Each later line with another value is named with the line that counts.
    if constexpr (Is_Legacy) {
        // The legacy program completes log_name itself with ".log". The service's result is read
        // from Log_File_Path instead, which holds the full path.
        EXPECT_STREQ(log_name.c_str(), "first.log");
        // The two notes are searched as one string, which also proves their order and that no
        // other line stands between them.
        EXPECT_TRUE(Logged("- LINE 3 (eft_port = COM3): ALSO IN LINE 1, LINE 1 COUNTS\n"
                           "- LINE 4 (log_name = second): ALSO IN LINE 2, LINE 2 COUNTS\n"));
    } else {
        EXPECT_EQ(std::string(Log_File_Path.c_str()), dir.Path() + "Log/first.log");
        // In the service a taken line is logged first and its note follows directly. One long
        // string fixes this interleaving, which separate searches would miss.
        EXPECT_TRUE(Logged("- eft_port = COM1\n- log_name = first\n- eft_port = COM3\n"
                           "- LINE 3 (eft_port = COM3): ALSO IN LINE 1, THIS LINE COUNTS\n- log_name = second\n"
                           "- LINE 4 (log_name = second): ALSO IN LINE 2, LINE 2 COUNTS\n"))
            << Log_Text();
    }
}

// Several keys can write one variable, and the programs differ in who wins. opi_no_close stores
// its opposite, so 1 gives dev_res_close 0.
TEST_F(Config, AliasesAndTheInverseKey) {
    struct Case {
        const char* file;
        // A function rather than a value, because the table is built before Load runs. Calling it
        // afterwards reads the variable as the file has left it.
        std::function<std::string()> value;
        // In the service the last line wins across aliases, so opi_main_port = 2000 followed by
        // pos_main_port = 1000 gives 1000. print_bold = 2 lands in print_format, giving "2/1".
        // com_speed does not reach eft_speed, which stays at 57600.
        const char* main_value;
        // In the legacy program the winner depends on the key and not on the order: 2000 from
        // opi_main_port beats pos_main_port either way round, and eft_speed beats com_speed.
        // print_bold keeps a variable of its own, so the result is "1/2" with print_format at its
        // default of 1.
        const char* legacy_value;
    } cases[] = {
        {"pmg_ssl = 11\n", [] { return std::to_string(pmg_tls); }, "11", "11"},
        {"opi_no_close = 1\n", [] { return std::to_string(dev_res_close); }, "0", "0"},
        {"opi_no_close = 0\n", [] { return std::to_string(dev_res_close); }, "1", "1"},
        {"opi_no_close = 1\ndev_res_close = 1\n", [] { return std::to_string(dev_res_close); }, "1", "0"},
        {"pos_main_port = 1000\nopi_main_port = 2000\n", [] { return std::to_string(pos_main_port); }, "2000", "2000"},
        {"opi_main_port = 2000\npos_main_port = 1000\n", [] { return std::to_string(pos_main_port); }, "1000", "2000"},
        {"opi_device_port = 3000\n", [] { return std::to_string(pos_device_port); }, "3000", "3000"},
        {"display_lines = 2\n", [] { return std::to_string(disp_lines); }, "2", "2"},
        {"disp_lines = 2\n", [] { return std::to_string(disp_lines); }, "2", "4"},
        {"print_bold = 2\n", [] { return std::to_string(print_format) + "/" + std::to_string(print_bold); }, "2/1",
         "1/2"},
        {"eft_speed = 19200\ncom_speed = 9600\n", [] { return std::to_string(eft_speed); }, "19200", "19200"},
        {"com_speed = 9600\n", [] { return std::to_string(eft_speed); }, "57600", "9600"},
        {"print_to_file_path = a\nREDIRECT_PRINT2FILE_PATH = b\n",
         [] { return std::string(REDIRECT_PRINT2FILE_PATH.c_str()); }, "b", "b"},
        {"REDIRECT_PRINT2FILE_PATH = b\nprint_to_file_path = a\n",
         [] { return std::string(REDIRECT_PRINT2FILE_PATH.c_str()); }, "a", "b"},
        {"print_extension = 1\n", [] { return std::to_string(holvet_extension); }, "1", "0"},
        {"vestro_card = 1\n", [] { return std::to_string(halden_card); }, "0", "1"},
        {"reopen_opi = 1\n", [] { return std::to_string(dev_reopen); }, "0", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh();
        Cfg(c.file);
        Load();
        EXPECT_EQ(c.value(), Is_Legacy ? c.legacy_value : c.main_value);
    }
    // Each alias line is logged under its own key.
    Fresh();
    Cfg("opi_no_close = 1\n");
    Load();
    EXPECT_TRUE(Logged("- opi_no_close = 1\n"));
}

TEST_F(Config, GatewayServers) {
    if constexpr (Is_Legacy) {
        struct Case {
            const char* file;
            // In the legacy program the count covers the highest server named, in whatever order
            // the lines stand: remoteIP_1 ahead of remoteIP_0 gives 2.
            int count;
            const char* addr0;
            unsigned port0;
            const char* addr1;
        } cases[] = {
            {"", 1, "127.0.0.1", 11142, "127.0.0.1"},
            {"remoteIP_0 = 10.0.0.1\nremotePort_0 = 2000\n", 1, "10.0.0.1", 2000, "127.0.0.1"},
            {"remoteIP_1 = 10.0.0.2\nremoteIP_0 = 10.0.0.1\n", 2, "10.0.0.1", 11142, "10.0.0.2"},
            {"remoteIP_0 = 10.0.0.1\nremoteIP_0 = 10.0.0.9\n", 1, "10.0.0.1", 11142, "127.0.0.1"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            Fresh();
            Cfg(c.file);
            Load();
            EXPECT_EQ(Pmg_Server_Count, c.count);
            EXPECT_STREQ(remoteIP[0].c_str(), c.addr0);
            EXPECT_EQ(remotePort[0], c.port0);
            EXPECT_STREQ(remoteIP[1].c_str(), c.addr1);
            EXPECT_EQ(Pmg_Server_Index, 0);
            // An address equal to the default comes from no line of the file here, so there is
            // nothing in the log to look for.
            if (std::string(c.addr0) != "127.0.0.1") {
                EXPECT_TRUE(Logged(std::string("- remoteIP_0 = ") + c.addr0 + "\n"));
            }
        }
        return;
    }
    // The service takes servers in sequence. pmg_addr_1 without pmg_addr_0 is refused, and a port
    // is refused unless the address of the same number came before it, so the first row ends with
    // no server at all.
    struct Case {
        const char* file;
        int count;
        const char* addrs[4];
        unsigned ports[4];
        // The start of the line that must not appear as taken, or nullptr where the whole file is
        // accepted.
        const char* not_logged;
    } cases[] = {
        {"pmg_addr_1 = B\n", 0, {"", "", "", ""}, {0, 0, 0, 0}, "pmg_addr_1"},
        {"pmg_port_0 = 5\npmg_addr_0 = A\n", 1, {"A", "", "", ""}, {0, 0, 0, 0}, "pmg_port_0"},
        {"pmg_addr_0 = A\npmg_port_0 = 5\npmg_addr_1 = B\npmg_port_1 = 6\n", 2, {"A", "B", "", ""}, {5, 6, 0, 0},
         nullptr},
        {"pmg_addr_0 = A\npmg_addr_2 = C\npmg_port_2 = 7\n", 1, {"A", "", "", ""}, {0, 0, 0, 0}, "pmg_addr_2"},
        // A repeated address replaces its server without counting again.
        {"pmg_addr_0 = A\npmg_addr_0 = B\npmg_addr_1 = C\n", 2, {"B", "C", "", ""}, {0, 0, 0, 0}, nullptr},
        {"pmg_addr_0 = A\npmg_addr_1 = B\npmg_addr_2 = C\npmg_addr_3 = D\npmg_addr_3 = E\npmg_addr_1 = F\n",
         4,
         {"A", "F", "C", "E"},
         {0, 0, 0, 0},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh();
        Cfg(c.file);
        Load();
        EXPECT_EQ(Pmg_Server_Count, c.count);
        // The slots behind the count are compared as well, so a refused address or port that was
        // stored without being counted would be found.
        for (int i = 0; i < 4; ++i) {
            EXPECT_STREQ(pmg_addr[i].c_str(), c.addrs[i]) << i;
            EXPECT_EQ(pmg_port[i], c.ports[i]) << i;
        }
        if (c.not_logged != nullptr) { EXPECT_FALSE(Logged(std::string("- ") + c.not_logged)) << Log_Text(); }
        // Every line that was taken is in the log.
        std::string file = c.file;
        // Splits the file text at its newlines. The texts in the table must end with "\n": without
        // one, find returns npos, pos wraps to 0 and the loop starts over without end.
        for (size_t pos = 0; pos < file.size();) {
            size_t end = file.find('\n', pos);
            std::string line = file.substr(pos, end - pos);
            pos = end + 1;
            // A line counts as refused if it starts with not_logged, or if it is a port of a
            // server beyond the count. "pmg_port_" has nine characters, so line[9] is the server
            // digit: for "pmg_port_2 = 7" with a count of 1, 2 >= 1 marks it refused, although
            // not_logged names pmg_addr_2.
            bool refused = (c.not_logged != nullptr && line.rfind(c.not_logged, 0) == 0) ||
                           (line.rfind("pmg_port_", 0) == 0 && line[9] - '0' >= c.count);
            if (!refused) {
                EXPECT_TRUE(Logged("- " + line + "\n")) << line;
            }
        }
    }
}

// The first server is drawn from the clock: different seconds spread it over the three servers,
// the same second repeats it. The fake clock makes this repeatable, so the test does not depend on
// luck.
TEST_F(Config, FirstGatewayServerIsRandomForSerialTerminals) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program always starts with server 0";
    std::set<int> seen;
    // Forty starts, one second apart. Fresh is needed in each round because it is what sets the
    // new epoch and clears the previous server list.
    for (int64_t epoch = 1760000000; epoch < 1760000040; ++epoch) {
        Fresh(nullptr, epoch);
        Cfg("eft_port = COM1\npmg_addr_0 = A\npmg_port_0 = 1\npmg_addr_1 = B\npmg_port_1 = 2\npmg_addr_2 = C\n"
            "pmg_port_2 = 3\n");
        Load();
        // Asserted rather than expected, since the range of the index below means nothing if the
        // three servers were not read.
        ASSERT_EQ(Pmg_Server_Count, 3);
        ASSERT_GE(Pmg_Server_Index, 0);
        ASSERT_LT(Pmg_Server_Index, 3);
        seen.insert(Pmg_Server_Index);
        // The same second gives the same server.
        int first = Pmg_Server_Index;
        // A second load without Fresh, with the clock unmoved. A reload within the same second
        // therefore stays with the same server.
        Load();
        EXPECT_EQ(Pmg_Server_Index, first);
    }
    // The draw has to reach all three servers within the forty starts; an index stuck at one or
    // two of them fails here.
    EXPECT_EQ(seen.size(), 3u);
    // LAN and CLIENT terminals have no relay; a single server is server 0.
    const char* files[] = {"eft_port = LAN\npmg_addr_0 = A\npmg_port_0 = 1\npmg_addr_1 = B\npmg_port_1 = 2\n",
                           "eft_port = COM1\npmg_addr_0 = A\npmg_port_0 = 1\n"};
    for (const char* file : files) {
        Fresh();
        Cfg(file);
        Load();
        EXPECT_EQ(Pmg_Server_Index, 0) << file;
    }
}

// A gateway server whose port is missing or refused is not configured: the
// first server is drawn among the others, and its address line says so.
TEST_F(Config, GatewayServerWithoutAUsablePortIsNotConfigured) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program's servers always have a port";
    struct Case {
        const char* file;
        // Compared for equality with what was drawn, so a server without a port that comes up even
        // once fails the test. In the first row server 1 has the refused port 70000, which leaves
        // 0 and 2. If no server can be used, the index stays 0, as the last row shows.
        std::set<int> drawn;  // the first servers drawn over many starts
        // The complete list of notes for one load. The number of notes is checked against it, but
        // their order in the log is not.
        std::vector<std::string> notes;
    } cases[] = {
        {"eft_port = COM1\npmg_addr_0 = A\npmg_port_0 = 1\npmg_addr_1 = B\npmg_port_1 = 70000\npmg_addr_2 = C\n"
         "pmg_port_2 = 3\n",
         {0, 2},
         {"- LINE 5 (pmg_port_1 = 70000): PORT OUT OF RANGE 1..65535, IGNORED\n",
          "- LINE 4 (pmg_addr_1 = B): NO pmg_port_1 IN 1..65535, SERVER #1 NOT CONFIGURED\n"}},
        {"eft_port = USB\npmg_addr_0 = A\npmg_addr_1 = B\npmg_port_1 = 2\n",
         {1},
         {"- LINE 2 (pmg_addr_0 = A): NO pmg_port_0 IN 1..65535, SERVER #0 NOT CONFIGURED\n"}},
        // A later good port line mends the server.
        {"eft_port = COM1\npmg_addr_0 = A\npmg_port_0 = 0\npmg_port_0 = 7\npmg_addr_1 = B\npmg_port_1 = 2\n",
         {0, 1},
         {"- LINE 3 (pmg_port_0 = 0): PORT OUT OF RANGE 1..65535, IGNORED\n"}},
        {"eft_port = COM1\npmg_addr_0 = A\npmg_addr_1 = B\n",
         {0},
         {"- LINE 2 (pmg_addr_0 = A): NO pmg_port_0 IN 1..65535, SERVER #0 NOT CONFIGURED\n",
          "- LINE 3 (pmg_addr_1 = B): NO pmg_port_1 IN 1..65535, SERVER #1 NOT CONFIGURED\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::set<int> drawn;
        // The same forty seconds as in the test above, enough for the servers that can be drawn to
        // turn up.
        for (int64_t epoch = 1760000000; epoch < 1760000040; ++epoch) {
            Fresh(nullptr, epoch);
            Cfg(c.file);
            Load();
            drawn.insert(Pmg_Server_Index);
        }
        EXPECT_EQ(drawn, c.drawn);
        // Fresh began a new capture and removed the log folder at the last start, so this text
        // covers a single load and not forty.
        const std::string log = Log_Text();
        // Counting the notes catches one too many, for example an address named although a later
        // port line has mended its server.
        EXPECT_EQ(Count_In(log, "- LINE "), c.notes.size()) << log;
        for (const std::string& note : c.notes) {
            EXPECT_NE(log.find(note), std::string::npos) << note << log;
        }
    }
}

// Words are recognised regardless of case and also inside longer ones: "usb2" is USB, and
// "dev/ttyUSB0" is USB as well because it lacks the leading slash that makes a path. COM comes
// before CLIENT, so "COMCLIENT" is a serial port. The kind is derived, while eft_port keeps the
// text of the file.
TEST_F(Config, PortKinds) {
    struct Case {
        const char* value;
        Port_Kind kind;
        // True for the CLIENT kind alone. "/srv/CLIENT" and "COMCLIENT" hold the word too but are
        // serial ports, so both must give false.
        bool client;
    } cases[] = {
        {"COM1", PORT_COM, false},        {"/dev/ttyUSB0", PORT_COM, false}, {"/dev/ttyACM0", PORT_COM, false},
        {"usb2", PORT_USB, false},        {"USB", PORT_USB, false},          {"CLIENT", PORT_CLIENT, true},
        {"lan", PORT_LAN, false},         {"LAN", PORT_LAN, false},          {"COMCLIENT", PORT_COM, false},
        {"dev/ttyUSB0", PORT_USB, false},
        // A by-id device path is far longer than a COM name and must stay whole.
        {"/dev/serial/by-id/usb-Ingenico_Move_5000_0123456789-if00", PORT_COM, false},
        // A path is a serial port wherever it lies (a udev rule's link), even
        // one that holds a word of another kind.
        {"/run/zanther/ttyTERM", PORT_COM, false},
        {"/run/usb-terminal", PORT_COM, false},
        {"/srv/CLIENT", PORT_COM, false},
        // Neither a known word nor a path: no terminal port (the legacy
        // program keeps the LAN kind, whose listener it opens only for "LAN").
        {"TCP", Is_Legacy ? PORT_LAN : PORT_NONE, false},
        {"11146", Is_Legacy ? PORT_LAN : PORT_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Fresh();
        Cfg(std::string("eft_port = ") + c.value + "\n");
        Load();
        EXPECT_EQ(Eft_Port_Kind, c.kind);
        EXPECT_EQ(Eft_Is_Client, c.client);
        // The text must come through unchanged, in its own case and at full length, since a device
        // path cut short would name another device or none.
        EXPECT_STREQ(eft_port.c_str(), c.value);
        EXPECT_TRUE(Logged(std::string("- eft_port = ") + c.value + "\n"));
    }
}

// One number sets a level and a brief flag for each of two logs. In both tables a log at level 0
// is brief.
TEST_F(Config, LogLevels) {
    struct Case {
        int bits;
        int eft, pos;
        bool eft_brief, pos_brief;
    };
    // In the service bit 0x10 puts both levels at -1 unless other bits raise them, so 0x15 gives 3
    // and -1. Bit 0x08 makes the logs brief even at level -1: 0x18 gives -1, -1 with both flags
    // true, whereas 0x10 gives both false.
    const Case main_cases[] = {
        {0x00, 0, 0, true, true},    {0x01, 1, 0, false, true},   {0x02, 0, 1, true, false},
        {0x05, 3, 0, false, true},   {0x14, -1, -1, false, false}, {0x15, 3, -1, false, false},
        {0x18, -1, -1, true, true},  {0x20, 0, 2, true, false},   {0x10, -1, -1, false, false},
    };
    // In the legacy program 0x10 lowers the second level only, and it is 0x80 that lowers both.
    // Bit 0x08 makes just a log with a level above 0 brief: 0x8A gives -1 without the flag for the
    // first and 1 with it for the second.
    const Case legacy_cases[] = {
        {0x00, 0, 0, true, true},     {0x01, 1, 0, false, true},    {0x10, 0, -1, true, false},
        {0x15, 3, -1, false, false},  {0x80, -1, -1, false, false}, {0x81, 1, -1, false, false},
        {0x89, 1, -1, true, false},   {0x8A, -1, 1, false, true},   {0x87, 3, 1, false, false},
    };
    // The two tables have different lengths and so different types, which a conditional expression
    // cannot mix. Copied into vectors, both sides have one type, and the temporary lives until the
    // loop ends.
    for (const Case& c : Is_Legacy ? std::vector<Case>(std::begin(legacy_cases), std::end(legacy_cases))
                                   : std::vector<Case>(std::begin(main_cases), std::end(main_cases))) {
        SCOPED_TRACE(c.bits);
        Fresh();
        // The file holds the number in decimal, so the row 0x14 is written as "log = 20".
        Cfg("log = " + std::to_string(c.bits) + "\n");
        Load();
        EXPECT_EQ(Eft_Log_Level, c.eft);
        EXPECT_EQ(Pos_Log_Level, c.pos);
        EXPECT_EQ(Eft_Log_Brief, c.eft_brief);
        EXPECT_EQ(Pos_Log_Brief, c.pos_brief);
        EXPECT_TRUE(Logged("- log = " + std::to_string(c.bits) + "\n"));
    }
}

// One text form serves two settings. A colon is required, so "330" is no time; a missing minute is
// 0, so "3:" means 3:00. Seconds above 59 are replaced by 0 while the time still counts, but
// minute 60 or hour 24 switches it off.
TEST_F(Config, RestartTimes) {
    struct Case {
        const char* value;
        // Differs from enabled in the first row only: "0:00" switches the daily program restart
        // off, but for the log restart it is midnight, a time like any other. With a second added,
        // "0:00:15" counts for both.
        bool log_enabled;
        Day_Time log_time;
        bool enabled;
        // Also compared when the restart is off, which shows how far the parser came: "5:60"
        // leaves hour 5 behind although it enables nothing.
        Day_Time time;
    } cases[] = {
        {"0:00", true, {0, 0, 0}, false, {0, 0, 0}},
        {"3:5", true, {3, 5, 0}, true, {3, 5, 0}},
        {"3:05", true, {3, 5, 0}, true, {3, 5, 0}},
        {"23:59:30", true, {23, 59, 30}, true, {23, 59, 30}},
        {"4:30:0", true, {4, 30, 0}, true, {4, 30, 0}},
        {"4:30:75", true, {4, 30, 0}, true, {4, 30, 0}},
        {"24:00", false, {0, 0, 0}, false, {0, 0, 0}},
        {"5:60", false, {5, 0, 0}, false, {5, 0, 0}},
        {"0:00:15", true, {0, 0, 15}, true, {0, 0, 15}},
        {"330", false, {0, 0, 0}, false, {0, 0, 0}},
        {"3:", true, {3, 0, 0}, true, {3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Fresh();
        // Both keys get the same text in one file, so their different treatment of zeros is seen
        // side by side.
        Cfg(std::string("log_restart = ") + c.value + "\nrestart = " + c.value + "\n");
        Load();
        EXPECT_EQ(Restart_Enabled, c.enabled);
        EXPECT_EQ(Restart_Time.hour, c.time.hour);
        EXPECT_EQ(Restart_Time.minute, c.time.minute);
        EXPECT_EQ(Restart_Time.second, c.time.second);
        EXPECT_TRUE(Logged(std::string("- restart = ") + c.value + "\n"));
        if constexpr (!Is_Legacy) {
            EXPECT_EQ(Log_Restart_Enabled, c.log_enabled);
            EXPECT_EQ(Log_Restart_Time.hour, c.log_time.hour);
            EXPECT_EQ(Log_Restart_Time.minute, c.log_time.minute);
            EXPECT_EQ(Log_Restart_Time.second, c.log_time.second);
        } else {
            // log_restart is not a key of the legacy program, so the flag stays false even for a
            // good time.
            EXPECT_FALSE(Log_Restart_Enabled);
        }
    }
}

// xml_delim selects the text put in front of four levels. Style 1 adds two blanks per level, so
// the last one is a newline and six blanks. Styles 3 and 4 change at every second level: levels 2
// and 3 share two tabs or one. Style 5 gives newlines alone, and 6 acts like 0, with nothing at
// all.
TEST_F(Config, XmlIndent) {
    struct Case {
        int delim;
        const char* levels[4];
    } cases[] = {
        {0, {"", "", "", ""}},
        {1, {"\n", "\n  ", "\n    ", "\n      "}},
        {2, {"\n", "\n\t", "\n\t\t", "\n\t\t\t"}},
        {3, {"\n", "\n", "\n\t\t", "\n\t\t"}},
        {4, {"\n", "\n", "\n\t", "\n\t"}},
        {5, {"\n", "\n", "\n", "\n"}},
        {6, {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delim);
        Fresh();
        Cfg("xml_delim = " + std::to_string(c.delim) + "\n");
        Load();
        // The index is streamed into the message because four comparisons stand on this one line.
        for (int i = 0; i < 4; ++i) EXPECT_STREQ(Xml_Indent[i].c_str(), c.levels[i]) << i;
        EXPECT_TRUE(Logged("- xml_delim = " + std::to_string(c.delim) + "\n"));
    }
}

// pmg_ssl is a number, not a flag, so -1 is kept as it is and still means off. A word such as
// "abc" reads as 0 and leaves TLS off too.
TEST_F(Config, TlsOnlyAboveZero) {
    struct Case {
        const char* value;
        bool on;
        // The service logs the word from the file, the legacy program the number it stored, which
        // differs for "abc".
        const char* legacy_logged;
    } cases[] = {{"0", false, "0"}, {"-1", false, "-1"}, {"1", true, "1"}, {"10", true, "10"}, {"abc", false, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Fresh();
        // The legacy program reads pmg_ssl for its default USB terminal.
        Cfg(std::string("pmg_ssl = ") + c.value + "\n");
        Load();
        EXPECT_EQ(Pmg_Tls_On(), c.on);
        EXPECT_TRUE(Logged(std::string("- pmg_ssl = ") + (Is_Legacy ? c.legacy_logged : c.value) + "\n"));
    }
}

TEST_F(Config, PrintDirectories) {
    if constexpr (Is_Legacy) {
        // Neither line is a switch, and each path uses an older key. The folders also test that a
        // backslash becomes a slash and that a closing slash is added.
        Cfg("print_to_file_path = copies\\receipts\nREDIRECT_PRINTEOD2FILE_PATH = eod\n");
        Load();
        // A path without its switch turns the switch on.
        EXPECT_EQ(REDIRECT_PRINT2FILE, 1);
        EXPECT_EQ(print_file_eod, 1);
        EXPECT_STREQ(print_file_dir.c_str(), "copies/receipts/");
        EXPECT_STREQ(print_eod_dir.c_str(), "eod/");
        EXPECT_STREQ(Print_Dir.c_str(), "Print/");
        // Load has to create the folders and not just derive their names; nothing in this test has
        // made them.
        EXPECT_TRUE(std::filesystem::is_directory(dir.File("eod")));
        EXPECT_TRUE(std::filesystem::is_directory(dir.File("Print")));
        return;
    }
    struct Case {
        const char* file;
        // "Print" without the slash is the untouched default and shows that no directory was
        // prepared; "Print/" is the result of preparing it.
        const char* print_dir;
        // Where the copies of receipts go; it falls back to "Print/" when the switch is on but no
        // path is given.
        const char* file_dir;
        // Empty when the end-of-day copy is off or its folder cannot be made. The two switches
        // treat negative numbers differently: REDIRECT_PRINT2FILE = -1 prepares the directories,
        // print_file_eod = -1 does nothing.
        const char* eod_dir;
    } cases[] = {
        {"", "Print", "", ""},
        {"REDIRECT_PRINT2FILE = 1\n", "Print/", "Print/", ""},
        // Any value but 0 prepares the directories, a negative one too.
        {"REDIRECT_PRINT2FILE = -1\n", "Print/", "Print/", ""},
        {"REDIRECT_PRINT2FILE = 2\nprint_to_file_path = copies\\receipts\n", "Print/", "copies/receipts/", ""},
        {"print_file_eod = 1\n", "Print/", "", "Print/"},
        {"print_file_eod = 2\nprint_file_eod_path = eodcopy\n", "Print/", "", "eodcopy/"},
        {"print_file_eod = 1\nprint_file_eod_path = missing\\deeper\n", "Print/", "", ""},
        {"print_file_eod = -1\nprint_file_eod_path = eodcopy\n", "Print", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Fresh leaves this folder in place, so without the removal the directory check below
        // could be satisfied by an earlier case.
        std::filesystem::remove_all(dir.File("Print"));
        Fresh();
        Cfg(c.file);
        Load();
        EXPECT_STREQ(Print_Dir.c_str(), c.print_dir);
        EXPECT_STREQ(print_file_dir.c_str(), c.file_dir);
        EXPECT_STREQ(print_eod_dir.c_str(), c.eod_dir);
        if (c.file[0] != '\0') {
            // Takes the first line of the file without its newline. The texts that are not empty
            // must contain one, since strchr would return null otherwise.
            std::string first(c.file, strchr(c.file, '\n') - c.file);
            EXPECT_TRUE(Logged("- " + first + "\n")) << first;
        }
        if (std::string(c.print_dir) == "Print/") { EXPECT_TRUE(std::filesystem::is_directory(dir.File("Print"))); }
        if (std::string(c.eod_dir) == "eodcopy/") { EXPECT_TRUE(std::filesystem::is_directory(dir.File("eodcopy"))); }
    }
    // The copy folder that cannot be made is in the error file.
    EXPECT_NE(Read_File(dir.File("ZANTHER.ERR")).find("missing/deeper"), std::string::npos);
}

TEST_F(Config, StartNoteToTheByte) {
    if constexpr (Is_Legacy) {
        // The legacy program's note is the start time and nothing more, even with pmg_msg = 2 and
        // a config_id.
        Cfg("pmg_msg = 2\nconfig_id = ID7\n");
        Load();
        EXPECT_STREQ(Pmg_Note.c_str(), "START 26-12-16 09:38:23");
        return;
    }
    // The order of these lines matters: pmg_msg is 2 first and 1 further down, with one key behind
    // that change.
    Cfg("pmg_msg = 2\nlog_name = x\nlog_size = 5\nlog_archive = 3\neft_port = COM1 # serial\nconfig_id = ID7\n"
        "pmg_msg = 1\neft_speed = 9600\n");
    Load();
    // With pmg_msg = 2 the note lists the configuration. The three log keys appear twice, first
    // from the pre-read that runs before the log opens and again in the main read, with pmg_msg=2
    // between them. The change to 1 ends the listing, so neither that line nor eft_speed is in it.
    // The comment behind COM1 is left out.
    EXPECT_STREQ(Pmg_Note.c_str(),
                 "START 26-12-16 09:38:23 FERROW_VERSION=4.0.18.4 CFG  CFG log_name=x;log_size=5;log_archive=3;"
                 "pmg_msg=2;log_name=x;log_size=5;log_archive=3;eft_port=COM1;config_id=ID7;");
    EXPECT_EQ(pmg_msg, 1);

    struct Case {
        const char* file;
        // atc = 1 suppresses the note unless pmg_msg asks for it. The last row keeps pmg_msg at 2
        // to the end, and then CFG_ID is added, which the longer file above does not get.
        const char* note;
    } cases[] = {
        {"", "START 26-12-16 09:38:23"},
        {"pmg_msg = 0\n", ""},
        {"atc = 1\n", ""},
        {"atc = 1\npmg_msg = 1\n", "START 26-12-16 09:38:23"},
        // Only the value 1 of atc counts in the pre-read.
        {"atc = 2\n", "START 26-12-16 09:38:23"},
        {"pmg_msg = 2\nconfig_id = ID7\n",
         "START 26-12-16 09:38:23 FERROW_VERSION=4.0.18.4 CFG  CFG pmg_msg=2;config_id=ID7; CFG_ID=ID7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh();
        Cfg(c.file);
        Load();
        EXPECT_STREQ(Pmg_Note.c_str(), c.note);
    }
}

// The value is the run of digits at the start of the file, so "12345-67" gives 12345 and "222
// tail" gives 222. The file in the root folder is preferred to the one beside the program. A dkp
// line in the configuration beats the files in the service, but in the legacy program the file
// beats the line.
TEST_F(Config, DkpFile) {
    struct Case {
        const char* root_file;    // nullptr: none
        const char* module_file;  // nullptr: none
        const char* key;          // dkp line in the configuration, or nullptr
        const char* main_dkp;
        const char* legacy_dkp;
        // Picks the path that the log line has to name; it has no effect in a row where no file is
        // used.
        bool from_root;
        // The value as the log shows it, where that differs: a long number
        // holds stretches that pass the card-number check, which no log line
        // shows whole.
        const char* main_logged = nullptr;
        // The masked form is as long as the stored one. The 25 digits of that row are kept as 19
        // in the service and 18 in the legacy program, so the two masks differ in length as well.
        const char* legacy_logged = nullptr;
    } cases[] = {
        {"12345-67\r\n", nullptr, nullptr, "12345", "12345", true},
        {"111\n", "222\n", nullptr, "111", "111", true},
        {nullptr, "222 tail\n", nullptr, "222", "222", false},
        {nullptr, nullptr, nullptr, "", "", false},
        {"1234567890123456789012345\n", nullptr, nullptr, "1234567890123456789", "123456789012345678", true,
         "12345678*******6789", "12345678*****45678"},
        {"111\n", nullptr, "999", "999", "111", true},
        {nullptr, nullptr, "999", "999", "999", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root_file ? c.root_file : "-") + "/" + (c.module_file ? c.module_file : "-"));
        // Both files lie in folders that Fresh does not empty, so the ones from the previous case
        // are removed before this case writes its own.
        std::filesystem::remove(root.File("DKP.TXT"));
        std::filesystem::remove(dir.File("DKP.TXT"));
        if (c.root_file) Write_File(root.File("DKP.TXT"), c.root_file);
        if (c.module_file) Write_File(dir.File("DKP.TXT"), c.module_file);
        Fresh();
        // Without a dkp key some other line is written, because a configuration file has to exist:
        // with none, the service derives nothing and would not look for DKP.TXT either.
        Cfg(c.key ? std::string("dkp = ") + c.key + "\n" : std::string("eft_speed = 9600\n"));
        Load();
        const char* expect = Is_Legacy ? c.legacy_dkp : c.main_dkp;
        EXPECT_STREQ(dkp.c_str(), expect);
        // In the service a dkp key keeps the files from being used, and then the log must not
        // mention them. The legacy program uses a file whether the key is there or not.
        bool file_used = (c.root_file || c.module_file) && (Is_Legacy || c.key == nullptr);
        std::string path = c.from_root ? root.File("DKP.TXT") : dir.File("DKP.TXT");
        const char* logged = Is_Legacy ? c.legacy_logged : c.main_logged;
        if (file_used) {
            // The leading "\n" ties the match to the start of a line, and the path shows which of
            // the two files was taken.
            EXPECT_TRUE(Logged("\n- " + path + " = \"" + (logged ? logged : expect) + "\"\n")) << Log_Text();
        } else {
            EXPECT_FALSE(Logged("DKP.TXT")) << Log_Text();
        }
    }
}

TEST_F(Config, NoConfigurationFile) {
    // Written although no configuration exists, to tell the programs apart: the legacy program
    // still takes 555 from it, the service leaves dkp empty.
    Write_File(root.File("DKP.TXT"), "555\n");
    int rc = Load();
    if constexpr (Is_Legacy) {
        // Every key keeps its default and every derived value follows them.
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(Config_Path.empty());
        EXPECT_TRUE(Logged("Cfg = Not Found\n"));
        // Follows from the default port "usb", and the dtr_rts of -1 follows from that kind in
        // turn.
        EXPECT_EQ(Eft_Port_Kind, PORT_USB);
        EXPECT_EQ(dtr_rts, -1);
        EXPECT_TRUE(Eft_Log_Brief);
        EXPECT_STREQ(Xml_Indent[1].c_str(), "\n  ");
        EXPECT_EQ(Pmg_Server_Count, 1);
        EXPECT_STREQ(Pmg_Note.c_str(), "START 26-12-16 09:38:23");
        EXPECT_STREQ(dkp.c_str(), "555");
        EXPECT_EQ(std::string(Log_File_Path.c_str()), dir.Path() + "Log/opi.log");
        EXPECT_TRUE(File_Exists(dir.File("Log/opi.log")));
        return;
    }
    // The service reports the missing file through its result. What it does prepare is the start
    // note, the log path and the log folder.
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Config_Path.empty());
    EXPECT_STREQ(Pmg_Note.c_str(), "START 26-12-16 09:38:23");
    EXPECT_EQ(std::string(Log_File_Path.c_str()), dir.Path() + "Log/opi.log");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Log")));
    // The log is not opened here (the main loop opens it) and nothing is derived.
    EXPECT_EQ(Log_File, nullptr);
    EXPECT_FALSE(File_Exists(dir.File("Log/opi.log")));
    EXPECT_EQ(Eft_Port_Kind, PORT_NONE);
    EXPECT_EQ(Eft_Log_Level, 0);
    EXPECT_FALSE(Eft_Log_Brief);
    EXPECT_FALSE(Pos_Log_Brief);
    EXPECT_TRUE(Xml_Indent[0].empty());
    EXPECT_FALSE(Restart_Enabled);
    EXPECT_TRUE(dkp.empty());
    // Nothing may be in the capture either, although the log path is already known.
    EXPECT_EQ(Log_Text(), "");
}

TEST_F(Config, MissingOrUnreadableConfigurationIsReported) {
    // The error file is told at once; the log gets the same line once it is
    // open (the service opens it later, in the main loop), and a reload
    // with the log open writes it at once.
    const std::string path = dir.File("zanther.cfg");
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "a folder" : "missing");
        Fresh();
        // remove_all rather than remove, because the path may be a folder from a previous pass.
        std::filesystem::remove_all(path);
        // The error file survives Fresh, so it is deleted here and the message found below belongs
        // to this load.
        std::filesystem::remove(dir.File("ZANTHER.ERR"));
        // A folder under the name of the file exists but cannot be read as one, which gives the
        // second kind of failure without depending on the rights of the user running the test.
        if (unreadable) std::filesystem::create_directory(path);
        Load();
        const std::string errors = Read_File(dir.File("ZANTHER.ERR").c_str());
        // A folder is named as one, not by the error of opening it.
        const std::string head =
            "ERROR READ CONFIGURATION FILE '" + path + (unreadable ? "' - A FOLDER, NOT A FILE, DEFAULTS USED" : "' #");
        // Must hold before going on, as the positions worked out next depend on the message being
        // there.
        ASSERT_NE(errors.find(head), std::string::npos) << errors;
        // Cuts out the text behind the first " - " up to the CR LF that ends it. That piece is
        // what the log has to repeat, so it is taken from the error file and not spelled out,
        // since the error number can vary.
        const size_t from = errors.find(" - ") + 3;
        const std::string line = errors.substr(from, errors.find("\r\n") - from);
        EXPECT_NE(line.find(", DEFAULTS USED"), std::string::npos) << line;
        if constexpr (!Is_Legacy) {
            // At this point the service has no open log, so the line can be in the error file
            // alone. Log_Restart opens the log, and the waiting line must then come out.
            EXPECT_FALSE(Logged(head));
            Log_Restart();
        }
        // Exactly once: a waiting line that was written again at a later opening would be counted
        // twice.
        EXPECT_EQ(Count_In(Log_Text(), line), 1u) << Log_Text();
        // The log header says the file is missing rather than showing nothing.
        EXPECT_TRUE(Logged(Is_Legacy ? "Cfg = Not Found\n" : "Cfg : Not Found\n")) << Log_Text();
        Load();
        // The log is open now, so a second failing load adds one more line at once and the total
        // becomes two.
        EXPECT_EQ(Count_In(Log_Text(), line), 2u) << Log_Text();
        std::filesystem::remove_all(path);
    }
}

TEST_F(Config, LinesThatDoNothingAreNamed) {
    // Each line that changes nothing, or not what it says, gets one note
    // naming it; good lines, comments and a repeat of the same value none.
    const std::string dated_log_note =
        "- LINE 1 (log_name = date): A DATED LOG IN ZANTHER ONLY, " + dir.Path() + "Log/date.log USED\n";
    // Each file is built to give one note or none. In the first row "05" repeats "5" without a
    // note because it is the same value. The programs also name different corrections: log_archive
    // = 150 becomes 99 in the service and 30 in the legacy program.
    struct Case {
        std::string file;
        std::string note;         // the service's; "" = no note at all
        // An empty text and nullptr differ: "" says that the legacy program writes no note,
        // nullptr that it writes the service's. The last row points into dated_log_note, so that
        // string has to be declared before the table and live as long.
        const char* legacy_note;  // the legacy program's; nullptr = the same
    } cases[] = {
        {"eft_port = COM1  # port\n# x = 1\n\n   # y = 2\ntimeout_resp = 5\ntimeout_resp = 05\n", "", ""},
        {"EFT_PORT = COM1\n", "- LINE 1 (EFT_PORT = COM1): UNKNOWN KEY (THE KEY IS eft_port), IGNORED\n", nullptr},
        {"eft_port=COM1\n", "- LINE 1 (eft_port=COM1): NO BLANK BEFORE \"=\", IGNORED\n", nullptr},
        {"\nno_such_key = 1\n", "- LINE 2 (no_such_key = 1): UNKNOWN KEY, IGNORED\n", nullptr},
        {"eft_port COM1\n", "- LINE 1 (eft_port COM1): NO \"=\", IGNORED\n", nullptr},
        {"eft_port = # none\n", "- LINE 1 (eft_port =): NO VALUE, IGNORED\n", nullptr},
        {"timeout_resp = 21143x\n", "- LINE 1 (timeout_resp = 21143x): NOT A WHOLE NUMBER, 21143 USED\n", nullptr},
        {"timeout_resp = ten\n", "- LINE 1 (timeout_resp = ten): NOT A NUMBER, 0 USED\n", nullptr},
        {"menu_timeout = 40000\n", "- LINE 1 (menu_timeout = 40000): OUT OF RANGE, 32767 USED\n", nullptr},
        {"log_archive = 150\n", "- LINE 1 (log_archive = 150): OUT OF RANGE, 99 USED\n",
         "- LINE 1 (log_archive = 150): OUT OF RANGE, 30 USED\n"},
        {"timeout_resp = 5\n\ntimeout_resp = 6\n", "- LINE 3 (timeout_resp = 6): ALSO IN LINE 1, THIS LINE COUNTS\n",
         "- LINE 3 (timeout_resp = 6): ALSO IN LINE 1, LINE 1 COUNTS\n"},
        {"disp_lines = 2\ndisplay_lines = 3\n", "- LINE 2 (display_lines = 3): ALSO IN LINE 1, THIS LINE COUNTS\n",
         "- LINE 1 (disp_lines = 2): KEY OF ZANTHER ONLY, IGNORED\n"},
        {"log_archive = 5\nlog_archive = 7\n", "- LINE 2 (log_archive = 7): ALSO IN LINE 1, LINE 1 COUNTS\n",
         "- LINE 2 (log_archive = 7): ALSO IN LINE 1, LINE 1 COUNTS\n"},
        {"pmg_port_0 = 5000\n", "- LINE 1 (pmg_port_0 = 5000): NO pmg_addr_0 BEFORE IT, IGNORED\n",
         "- LINE 1 (pmg_port_0 = 5000): KEY OF ZANTHER ONLY, IGNORED\n"},
        {"TrnResClose = 1\n", "- LINE 1 (TrnResClose = 1): KEY OF ZANTHER-LEGACY ONLY, IGNORED\n", ""},
        // A port the program cannot use keeps what it had, named with its line.
        {"\neft_ip_port = 70000\n", "- LINE 2 (eft_ip_port = 70000): PORT OUT OF RANGE 1..65535, 11146 USED\n",
         nullptr},
        {"pos_main_port = 0\n", "- LINE 1 (pos_main_port = 0): PORT OUT OF RANGE 1..65535, 11143 USED\n", nullptr},
        {"eft_ip_port = 5000\neft_ip_port = -1\n",
         "- LINE 2 (eft_ip_port = -1): PORT OUT OF RANGE 1..65535, 5000 USED\n",
         "- LINE 2 (eft_ip_port = -1): ALSO IN LINE 1, LINE 1 COUNTS\n"},
        // A text longer than its setting holds is cut, and the line says so.
        {"eft_ip_addr = 192.168.100.100.100.100\n",
         "- LINE 1 (eft_ip_addr = 192.168.100.100.100.100): CUT TO 19 CHARACTERS\n", nullptr},
        // Daily times that are no time of day, with what is used instead.
        {"restart = 25:00\n", "- LINE 1 (restart = 25:00): NOT A TIME OF DAY, NO DAILY RESTART\n", nullptr},
        {"log_restart = 3:75\n", "- LINE 1 (log_restart = 3:75): NOT A TIME OF DAY, NO DAILY LOG RESTART\n",
         "- LINE 1 (log_restart = 3:75): KEY OF ZANTHER ONLY, IGNORED\n"},
        {"restart = 330\n", "- LINE 1 (restart = 330): NOT A TIME OF DAY, NO DAILY RESTART\n", nullptr},
        {"restart = 4:30:75\n", "- LINE 1 (restart = 4:30:75): NOT A TIME OF DAY, 4:30:00 USED\n", nullptr},
        {"restart = 3:\n", "- LINE 1 (restart = 3:): NOT A TIME OF DAY, 3:00:00 USED\n", nullptr},
        {"restart = 0:00\n", "- LINE 1 (restart = 0:00): ALL ZEROS, NO DAILY RESTART\n", nullptr},
        {"restart = 3:5\nlog_restart = 0:00\n", "", "- LINE 2 (log_restart = 0:00): KEY OF ZANTHER ONLY, IGNORED\n"},
        {"restart = 23:59:30\n", "", nullptr},
        // A terminal port that is no port opens nothing and is named.
        {"eft_port = TCP\n",
         "- LINE 1 (eft_port = TCP): NEITHER COMn, A PATH, USB, CLIENT NOR LAN, NO TERMINAL PORT OPENED\n", nullptr},
        {"eft_port = lan\n", "",
         "- LINE 1 (eft_port = lan): NEITHER COMn, A PATH, USB, CLIENT NOR LAN, NO TERMINAL PORT OPENED\n"},
        {"eft_port = /run/zanther/ttyTERM\n", "", nullptr},
        // A serial port that no name opens is named at load, not only by
        // each failing open.
        {"\neft_port = COMX\n",
         "- LINE 2 (eft_port = COMX): NO SERIAL PORT NAMED (COMn WITH n 1..99999, OR A PATH), NO TERMINAL PORT OPENED\n",
         nullptr},
        {"eft_port = COM0\n",
         "- LINE 1 (eft_port = COM0): NO SERIAL PORT NAMED (COMn WITH n 1..99999, OR A PATH), NO TERMINAL PORT OPENED\n",
         nullptr},
        {"eft_port = /dev/\n",
         "- LINE 1 (eft_port = /dev/): NO SERIAL PORT NAMED (COMn WITH n 1..99999, OR A PATH), NO TERMINAL PORT OPENED\n",
         nullptr},
        {"eft_port = COM12\n", "", nullptr},
        // Only the service makes a dated log of "date".
        {"log_name = date\n", "", dated_log_note.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // nullptr falls back to the service's note. For TrnResClose the legacy note is "", so the
        // legacy program is expected to stay silent where the service names the line.
        const std::string note = Is_Legacy && c.legacy_note != nullptr ? c.legacy_note : c.note;
        Fresh();
        Cfg(c.file);
        Load();
        const std::string log = Log_Text();
        // The count comes first, since a search for the expected note alone would overlook an
        // additional one.
        EXPECT_EQ(Count_In(log, "- LINE "), note.empty() ? 0u : 1u) << log;
        if (!note.empty()) {
            EXPECT_NE(log.find(note), std::string::npos) << log;
        }
    }
}

TEST_F(Config, NumberOutsideItsValuesKeepsTheSettingAndIsNamed) {
    // A setting that takes a few values refuses any other: it keeps what it
    // had (its default, or an earlier line's value where the last line
    // counts), and the line names the value used. "" = no note, or the key
    // is not read by that program (its own note then).
    struct Case {
        std::string file;
        const char* key;
        // nullptr where the service does not read the key, as for abort_request; then just the
        // note that the key belongs to the other program is checked.
        const char* value;   // the service's afterwards
        std::string note;    // the service's
        // For dev_res_ack the legacy program stores 1 for 2, 3 and 7 alike and writes no note,
        // because it treats the key as a flag, while the service refuses 3 and 7 and takes 2.
        const char* legacy_value;  // nullptr: the key is not the legacy program's
        std::string legacy_note;
    } cases[] = {
        {"dev_res_ack = 3\n", "dev_res_ack", "1", "- LINE 1 (dev_res_ack = 3): NOT ONE OF 0, 1, 2, 1 USED\n",
         "1", ""},
        {"dev_res_ack = 7\n", "dev_res_ack", "1", "- LINE 1 (dev_res_ack = 7): NOT ONE OF 0, 1, 2, 1 USED\n",
         "1", ""},
        {"dev_res_ack = 0\ndev_res_ack = -1\n", "dev_res_ack", "0",
         "- LINE 2 (dev_res_ack = -1): NOT ONE OF 0, 1, 2, 0 USED\n", "0",
         "- LINE 2 (dev_res_ack = -1): ALSO IN LINE 1, LINE 1 COUNTS\n"},
        {"abort_response = 3\n", "abort_response", "2", "- LINE 1 (abort_response = 3): NOT ONE OF 0, 1, 2, 2 USED\n",
         "0", "- LINE 1 (abort_response = 3): NOT ONE OF 0, 1, 2, 0 USED\n"},
        {"transaction_number = 12\n", "transaction_number", "0",
         "- LINE 1 (transaction_number = 12): NOT ONE OF 0, 1, 2, 0 USED\n", "0",
         "- LINE 1 (transaction_number = 12): NOT ONE OF 0, 1, 2, 0 USED\n"},
        {"pmg_pre_open = 3\n", "pmg_pre_open", "0", "- LINE 1 (pmg_pre_open = 3): NOT ONE OF 0, 1, 2, 0 USED\n",
         nullptr, ""},
        {"menu_opt = 8\n", "menu_opt", "0", "- LINE 1 (menu_opt = 8): NOT ONE OF 0, 1, 2, 3, 4, 5, 6, 7, 0 USED\n",
         "2", "- LINE 1 (menu_opt = 8): NOT ONE OF 0, 1, 2, 3, 4, 5, 6, 7, 2 USED\n"},
        {"abort_request = 3\n", "abort_request", nullptr, "", "0",
         "- LINE 1 (abort_request = 3): NOT ONE OF 0, 1, 2, 0 USED\n"},
        // Values in the set are taken as they are.
        {"dev_res_ack = 2\nmenu_opt = 7\nabort_response = 0\n", "dev_res_ack", "2", "", "1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const char* value = Is_Legacy ? c.legacy_value : c.value;
        const std::string& note = Is_Legacy ? c.legacy_note : c.note;
        Fresh();
        Cfg(c.file);
        Load();
        const std::string log = Log_Text();
        // Value and number of notes are not compared for such a key, as the row gives no
        // expectation for them.
        if (value == nullptr) {
            EXPECT_NE(log.find("ONLY, IGNORED\n"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(Value_Of(c.key), value);
        EXPECT_EQ(Count_In(log, "- LINE "), note.empty() ? 0u : 1u) << log;
        if (!note.empty()) {
            EXPECT_NE(log.find(note), std::string::npos) << log;
        }
    }
}

TEST_F(Config, ValuesOutsideTheFewThatHaveAMeaningOfTheirOwnAreTaken) {
    // Where any other value does something of its own (no keep-alive answer,
    // the cashback field as under 0, RepeatLastMessage refused, the print
    // type's signature flag) or a value below the lowest means what it does
    // (an abort mode of 0 or below: not supported), the value is taken as
    // it is and nothing is named. nullptr: the key is not this program's.
    struct Case {
        std::string file;
        const char* key;
        // nullptr skips the row for the service before anything is loaded, and the next field does
        // the same for the legacy program.
        const char* value;
        const char* legacy_value;
    } cases[] = {
        {"keep_alive_nak = 0\n", "keep_alive_nak", nullptr, "0"},
        {"keep_alive_nak = 3\n", "keep_alive_nak", nullptr, "3"},
        {"keep_alive_nak = -1\n", "keep_alive_nak", nullptr, "-1"},
        {"abort_request = -1\n", "abort_request", nullptr, "-1"},
        {"cash_back = -2\n", "cash_back", "-2", nullptr},
        {"cash_back = 3\n", "cash_back", "3", nullptr},
        {"repeat_last_msg = 5\n", "repeat_last_msg", "5", nullptr},
        {"print_opi_recode = 3\n", "print_opi_recode", "3", "3"},
        {"print_opi_recode = -1\n", "print_opi_recode", "-1", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const char* value = Is_Legacy ? c.legacy_value : c.value;
        if (value == nullptr) continue;
        Fresh();
        Cfg(c.file);
        Load();
        const std::string log = Log_Text();
        // Value and silence are checked together: a negative number must be stored with its sign,
        // and no note may claim that something else was used.
        EXPECT_EQ(Value_Of(c.key), value);
        EXPECT_EQ(Count_In(log, "- LINE "), 0u) << log;
    }
}

TEST_F(Config, EveryRepeatedKeyNamesTheLineItRepeats) {
    // A repeat with another value is named even when its value has a note
    // of its own; where the first line counts, the repeat only says so.
    struct Case {
        std::string file;
        // Both the number and the order of the notes count: what is wrong with the value comes
        // first, the repetition second.
        std::vector<std::string> notes;         // the service's, in order
        std::vector<std::string> legacy_notes;  // the legacy program's
    } cases[] = {
        {"restart = 4:00\nrestart = 3:30:99\n",
         {"- LINE 2 (restart = 3:30:99): NOT A TIME OF DAY, 3:30:00 USED\n",
          "- LINE 2 (restart = 3:30:99): ALSO IN LINE 1, THIS LINE COUNTS\n"},
         {"- LINE 2 (restart = 3:30:99): ALSO IN LINE 1, LINE 1 COUNTS\n"}},
        {"eft_port = COM1\neft_port = TCP\n",
         {"- LINE 2 (eft_port = TCP): NEITHER COMn, A PATH, USB, CLIENT NOR LAN, NO TERMINAL PORT OPENED\n",
          "- LINE 2 (eft_port = TCP): ALSO IN LINE 1, THIS LINE COUNTS\n"},
         {"- LINE 2 (eft_port = TCP): ALSO IN LINE 1, LINE 1 COUNTS\n"}},
        {"eft_port = COM1\neft_port = COMX\n",
         {"- LINE 2 (eft_port = COMX): NO SERIAL PORT NAMED (COMn WITH n 1..99999, OR A PATH), NO TERMINAL PORT "
          "OPENED\n",
          "- LINE 2 (eft_port = COMX): ALSO IN LINE 1, THIS LINE COUNTS\n"},
         {"- LINE 2 (eft_port = COMX): ALSO IN LINE 1, LINE 1 COUNTS\n"}},
        {"timeout_opi_t0 = 5\ntimeout_opi_t0 = 7x\n",
         {"- LINE 2 (timeout_opi_t0 = 7x): NOT A WHOLE NUMBER, 7 USED\n",
          "- LINE 2 (timeout_opi_t0 = 7x): ALSO IN LINE 1, THIS LINE COUNTS\n"},
         {"- LINE 2 (timeout_opi_t0 = 7x): ALSO IN LINE 1, LINE 1 COUNTS\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<std::string>& notes = Is_Legacy ? c.legacy_notes : c.notes;
        Fresh();
        Cfg(c.file);
        Load();
        const std::string log = Log_Text();
        EXPECT_EQ(Count_In(log, "- LINE "), notes.size()) << log;
        // Each search begins where the previous note was found, so notes in the wrong order fail
        // even though all of them are in the log.
        size_t at = 0;
        for (const std::string& note : notes) {
            at = log.find(note, at);
            // Stops at the first missing note, because npos would be used as the starting point of
            // the next search.
            ASSERT_NE(at, std::string::npos) << note << log;
        }
    }
}

TEST_F(Config, ConfigurationFoundBesideTheProgram) {
    Cfg("eft_port = COM1\n");
    // A path left from before must not be reused or keep the reader from looking again. Load has
    // to find the file beside the program and replace this one.
    Config_Path = "/nonexistent/zanther.cfg";
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(std::string(Config_Path.c_str()), dir.File("zanther.cfg"));
    EXPECT_STREQ(eft_port.c_str(), "COM1");
    if constexpr (!Is_Legacy) {
        // The log header names the file that was read.
        EXPECT_TRUE(Logged("Cfg : " + dir.File("zanther.cfg") + "\n"));
    }
}

TEST_F(Config, LogFileName) {
    // The legacy program keeps folder and name apart in log_dir and log_name. A folder inside
    // log_name moves over to log_dir, so "sub\trace" gives "Log/sub/" and "trace.log". The ending
    // ".log" is added where the name has none, and "a.txt" stays.
    if constexpr (Is_Legacy) {
        struct Case {
            std::string file;
            std::string dir_text;
            std::string name;
        } cases[] = {
            {"", dir.Path() + "Log/", "opi.log"},
            {"log_name = trace\n", dir.Path() + "Log/", "trace.log"},
            {"log_dir = " + dir.Path() + "mylogs\nlog_name = a.txt\n", dir.Path() + "mylogs/", "a.txt"},
            {"log_name = sub\\trace\n", dir.Path() + "Log/sub/", "trace.log"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            Fresh();
            // Fresh has removed the folder, so it is made again and the cases start with it in
            // place.
            std::filesystem::create_directories(dir.File("Log"));
            Cfg(c.file);
            Load();
            EXPECT_EQ(std::string(log_dir.c_str()), c.dir_text);
            EXPECT_EQ(std::string(log_name.c_str()), c.name);
            EXPECT_EQ(std::string(Log_File_Path.c_str()), c.dir_text + c.name);
            EXPECT_TRUE(Logged("Log = " + c.dir_text + c.name + "\n\n"));
            // The legacy program logs the completed name under the word log_file, not under the
            // key used in the file.
            if (c.file.find("log_name") != std::string::npos) { EXPECT_TRUE(Logged("- log_file = " + c.name + "\n")); }
        }
        // log_archive outside 0..99 becomes 30.
        const char* archives[][2] = {{"150", "30"}, {"-1", "30"}, {"0", "0"}, {"7", "7"}};
        for (auto& a : archives) {
            Fresh();
            Cfg(std::string("log_archive = ") + a[0] + "\n");
            Load();
            EXPECT_EQ(std::to_string(log_archive), a[1]);
            EXPECT_TRUE(Logged(std::string("- log_archive = ") + a[1] + "\n"));
        }
        return;
    }
    // An absolute path in Windows form, with a drive and backslashes. The expected result drops
    // "C:" and turns the separators, so it meets the same file as the row before it.
    std::string win_abs = "C:" + dir.Path() + "abs\\f";
    for (char& ch : win_abs)
        if (ch == '/') ch = '\\';
    struct Case {
        std::string file;
        std::string path;
        // True just for the name "date", which is replaced by the time of the start.
        bool dated;
        // Held between 1 and 99: 150 ends as 99 and 0 as 1.
        int archive;
        // At least 1, so 0 becomes 1. The last row gives log_size twice, and the first value, 20,
        // counts because the key is read before the log opens.
        long size;
    } cases[] = {
        {"", dir.Path() + "Log/opi.log", false, 30, 1000},
        {"log_name = trace\n", dir.Path() + "Log/trace.log", false, 30, 1000},
        {"log_name = trace.txt\n", dir.Path() + "Log/trace.txt", false, 30, 1000},
        {"log_name = ./here\n", dir.Path() + "here.log", false, 30, 1000},
        {"log_name = .\\here.txt\n", dir.Path() + "here.txt", false, 30, 1000},
        // "./" counts only as a prefix, and only the file name is tested for a '.'.
        {"log_name = sub./x\n", dir.Path() + "Log/sub./x.log", false, 30, 1000},
        {"log_name = ./sub.d/x\n", dir.Path() + "sub.d/x.log", false, 30, 1000},
        {"log_name = " + dir.Path() + "abs/f\n", dir.Path() + "abs/f.log", false, 30, 1000},
        {"log_name = " + win_abs + "\n", dir.Path() + "abs/f.log", false, 30, 1000},
        {"log_name = date\nlog_archive = 5\n", dir.Path() + "Log/20261216_093823.log", true, 30, 1000},
        {"log_size = 0\nlog_archive = 150\n", dir.Path() + "Log/opi.log", false, 99, 1},
        {"log_size = 20\nlog_archive = 0\nlog_size = 30\n", dir.Path() + "Log/opi.log", false, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Made for the row "./sub.d/x", whose folder has a dot in its name. The dot must not be
        // taken for a file ending, so ".log" is still added.
        std::filesystem::create_directories(dir.File("sub.d"));
        Fresh();
        std::filesystem::create_directories(dir.File("Log"));
        Cfg(c.file);
        Load();
        EXPECT_EQ(std::string(Log_File_Path.c_str()), c.path);
        EXPECT_EQ(Log_Dated, c.dated);
        EXPECT_EQ(log_archive, c.archive);
        // Compared together with the path, as one early pass over the file supplies the name, the
        // archive count and the size.
        EXPECT_EQ(log_size, c.size);
        // The log is open under that name and holds the recognised lines.
        EXPECT_TRUE(File_Exists(c.path));
        if (!c.file.empty()) { EXPECT_TRUE(Logged("- " + c.file.substr(0, c.file.find('\n')) + "\n")) << Log_Text(); }
    }
}

TEST_F(Config, ReloadDerivesAfresh) {
    // These values set the derived ones away from their resting state, so that the second load has
    // something to undo. 16 is bit 0x10, which lowers the first level in the service but not in
    // the legacy program.
    Cfg("eft_port = CLIENT\nlog = 16\nxml_delim = 2\nrestart = 3:00\nREDIRECT_PRINT2FILE = 1\n");
    Load();
    if constexpr (!Is_Legacy) { EXPECT_EQ(Eft_Log_Level, -1); }
    EXPECT_TRUE(Eft_Is_Client);
    EXPECT_TRUE(Restart_Enabled);
    EXPECT_STREQ(Xml_Indent[1].c_str(), "\n\t");
    // With the switch on and no path given, the service falls back to "Print/", while the legacy
    // program leaves the folder empty.
    EXPECT_STREQ(print_file_dir.c_str(), Is_Legacy ? "" : "Print/");
    // A reload after a failed restart reads the file over the current values.
    Cfg("eft_port = LAN\nlog = 0\nxml_delim = 0\nrestart = 0:00\nREDIRECT_PRINT2FILE = 0\n");
    // No Fresh in between. The second file names all five keys again, since a key left out would
    // keep its value from the first load; what is tested is that the values derived from them are
    // worked out anew and not merely added to.
    Load();
    EXPECT_EQ(Eft_Log_Level, 0);
    EXPECT_EQ(Pos_Log_Level, 0);
    EXPECT_TRUE(Eft_Log_Brief);
    EXPECT_FALSE(Eft_Is_Client);
    EXPECT_EQ(Eft_Port_Kind, PORT_LAN);
    EXPECT_FALSE(Restart_Enabled);
    EXPECT_TRUE(Xml_Indent[1].empty());
    // A folder derived by the first load must be taken back when the switch goes off, or copies
    // would go on being written.
    EXPECT_TRUE(print_file_dir.empty());
}

TEST_F(Config, LegacyOnlyRules) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    // The rows show which settings give way to others. print_immediate = 1 survives
    // holvet_extension = 1 although it stands in front of it, giving "010". dtr_rts is forced to
    // -1 for the default USB port and taken for COM1. With a LAN port ssl_cert and usb_ser are not
    // read. An explicit print_to_file = 0 beats the path that would otherwise turn the switch on.
    struct Case {
        const char* file;
        std::function<std::string()> value;
        const char* expect;
        // The stored value is what gets logged, so dev_res_ack = 5 is expected as "- dev_res_ack =
        // 1".
        const char* logged;
    } cases[] = {
        // holvet_extension turns three print settings the other way unless their own keys follow.
        {"holvet_extension = 1\n",
         [] {
             return std::to_string(printer_receipt) + std::to_string(print_immediate) + std::to_string(print_paper_cut);
         },
         "000", "- holvet_extension = 1\n"},
        {"print_immediate = 1\nholvet_extension = 1\n",
         [] {
             return std::to_string(printer_receipt) + std::to_string(print_immediate) + std::to_string(print_paper_cut);
         },
         "010", "- print_immediate = 1\n"},
        {"dtr_rts = 1\n", [] { return std::to_string(dtr_rts); }, "-1", "- dtr_rts = 1\n"},
        {"eft_port = COM1\ndtr_rts = 1\n", [] { return std::to_string(dtr_rts); }, "1", "- dtr_rts = 1\n"},
        {"eft_port = LAN\nssl_cert = host\nusb_ser = x\n",
         [] { return std::string(ssl_cert.c_str()) + "/" + usb_ser.c_str(); }, "/usbser", "- eft_port = LAN\n"},
        {"eft_port = COM2\nssl_cert = host\n", [] { return std::string(ssl_cert.c_str()); }, "host",
         "- ssl_cert = host\n"},
        {"dev_res_ack = 5\n", [] { return std::to_string(dev_res_ack); }, "1", "- dev_res_ack = 1\n"},
        {"payment_reversal = 0\n", [] { return std::to_string(payment_reversal); }, "0", "- payment_reversal = 0\n"},
        {"print_to_file = 0\nprint_to_file_path = x\n", [] { return std::to_string(REDIRECT_PRINT2FILE); }, "0",
         "- print_to_file = 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh();
        Cfg(c.file);
        Load();
        EXPECT_EQ(c.value(), c.expect);
        EXPECT_TRUE(Logged(c.logged)) << Log_Text();
    }
}

TEST_F(Config, LegacyReloadKeepsTheLogFolder) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "legacy program only";
    // A folder part of log_name lies below the log directory; a reload (after
    // a failed restart) must not add it a second time.
    std::filesystem::create_directories(dir.File("Log/sub"));
    // The folder part makes log_dir change during the load: it starts as "Log/" and ends as
    // "Log/sub/".
    Cfg("log_name = sub/x.log\n");
    Load();
    EXPECT_EQ(std::string(log_dir.c_str()), dir.File("Log/sub/"));
    EXPECT_EQ(std::string(Log_File_Path.c_str()), dir.File("Log/sub/x.log"));
    // Starts with log_dir already at "Log/sub/". Adding the folder to that value would give
    // "Log/sub/sub/", so the load has to begin from the base folder again.
    Load();
    EXPECT_EQ(std::string(log_dir.c_str()), dir.File("Log/sub/"));
    EXPECT_EQ(std::string(Log_File_Path.c_str()), dir.File("Log/sub/x.log"));
    EXPECT_FALSE(File_Exists(dir.File("Log/sub/sub")));
}

// ---- The settings table ----

std::string Default_Text(const Setting_Row& row) {
    // The type is asked for this program, since one key can be a flag in one and a number in the
    // other. Text defaults have columns of their own, where null stands for empty.
    Setting_Type type = Setting_Type_Here(row);
    if (type == SET_TEXT) {
        const char* def = Is_Legacy ? row.legacy_def_text : row.def_text;
        return def != nullptr ? def : "";
    }
    int64_t def = Is_Legacy ? row.legacy_def : row.def;
    // A flag is shown as 1 whatever number its default holds, matching how Setting_Value_Text
    // prints it.
    if (type == SET_FLAG || type == SET_FLAG_INT) return def != 0 ? "1" : "0";
    return std::to_string(def);
}

// Guards rules the reader relies on but the compiler cannot check: unique keys, aliases that share
// the variable of their owner, and text slots with a size.
TEST(Settings_Table_Walk, KeysAndAliasesAreConsistent) {
    std::set<std::string> keys;
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        const Setting_Row& row = Settings_Table[i];
        SCOPED_TRACE(row.key);
        EXPECT_LE(strlen(row.key), 31u);
        // A key may stand in the table twice if the rows belong to different programs, so only
        // rows of this build are collected. insert reports false in second when the key was there
        // before.
        if (Setting_In_This_Build(row)) { EXPECT_TRUE(keys.insert(row.key).second) << "key twice"; }
        if (row.alias_of != nullptr) {
            // The owner is a row with a default and the same slot.
            bool owner_found = false;
            for (size_t j = 0; j < Settings_Table_Size; ++j) {
                const Setting_Row& owner = Settings_Table[j];
                // The owner must not be an alias itself, which rules out chains of aliases. The
                // search runs on after a match, so if the owner's key has several rows, the target
                // of each is compared.
                if (strcmp(owner.key, row.alias_of) == 0 && owner.alias_of == nullptr) {
                    owner_found = true;
                    EXPECT_EQ(owner.target, row.target);
                }
            }
            EXPECT_TRUE(owner_found);
        }
        // A text row without a capacity would have no limit to cut its value at.
        if (Setting_Type_Here(row) == SET_TEXT) { EXPECT_GT(row.capacity, 0u); }
    }
}

TEST(Settings_Table_Walk, DefaultsAfterReset) {
    // Spoil every slot, then reset.
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        const Setting_Row& row = Settings_Table[i];
        // target is an untyped pointer, so each cast has to match the width of the real variable;
        // a wrong one would write into its neighbours. A new Setting_Type needs a case here, or
        // its slots would go into the reset unspoiled.
        switch (Setting_Type_Here(row)) {
            case SET_TEXT: strcpy(static_cast<char*>(row.target), "x"); break;
            case SET_FLAG:
            case SET_NOT_FLAG: *static_cast<bool*>(row.target) = !*static_cast<bool*>(row.target); break;
            case SET_FLAG_INT:
            case SET_INT: *static_cast<int32_t*>(row.target) = 4242; break;
            case SET_LONG: *static_cast<long*>(row.target) = 4242; break;
            case SET_PORT: *static_cast<uint16_t*>(row.target) = 4242; break;
            case SET_INT16: *static_cast<int16_t*>(row.target) = 4242; break;
        }
    }
    Reset_All();
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        const Setting_Row& row = Settings_Table[i];
        // An alias shares the slot of its owner, and the default that applies is the one in the
        // owner's row.
        if (row.alias_of != nullptr) continue;
        char text[300];
        Setting_Value_Text(row, text, sizeof text - 1);
        EXPECT_EQ(std::string(text), Default_Text(row)) << row.key;
    }
    // Defaults that differ between the two programs.
    struct Spot {
        const char* key;
        const char* main_def;
        const char* legacy_def;
    } spots[] = {
        {"eft_port", "LAN", "usb"},          {"eft_ip_addr", "", "127.0.0.1"}, {"dev_reopen", "0", "1"},
        {"menu_opt", "0", "2"},              {"menu_erase", "0", "1"},         {"print_format", "0", "1"},
        {"reference_number", "1", "0"},      {"abort_response", "2", "0"},     {"payment_reversal", "0", "1"},
        {"resp_repeat_error", "0", "1"},     {"dev_res_ack", "1", "1"},        {"log_archive", "30", "30"},
        {"timeout_opi_t3m", "170", "170"},   {"eft_ip_port", "11146", "11146"}, {"bt_cancel", "Cancel", "Cancel"},
    };
    for (const Spot& s : spots) EXPECT_EQ(Value_Of(s.key), Is_Legacy ? s.legacy_def : s.main_def) << s.key;
    // From here on the variables are read directly. abort_request is 1 in the service even though
    // its key is not read there, so the value comes from the reset alone. Index 3 is the last of
    // the four servers looked at in these tests.
    EXPECT_EQ(disp_reduction, Is_Legacy ? 1 : 0);
    EXPECT_STREQ(pmg_addr[3].c_str(), "");
    EXPECT_EQ(pmg_port[3], 0);
    EXPECT_STREQ(remoteIP[3].c_str(), "127.0.0.1");
    EXPECT_EQ(remotePort[3], 11142);
    EXPECT_EQ(abort_request, Is_Legacy ? 0 : 1);
    EXPECT_EQ(log_size, 1000);
    EXPECT_TRUE(dev_res_close);
}

// Loads a small file for each key of this program with a value other than its default, so that a
// row with the wrong type, target or limit is found without a test written for it.
TEST_F(Config, EveryRowParsesItsType) {
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        const Setting_Row& row = Settings_Table[i];
        if (!Setting_In_This_Build(row)) continue;
        // Keys read before the log opens have tests of their own.
        if (row.role == ROLE_LOG_PRE || row.role == ROLE_LOG_DIR) continue;
        SCOPED_TRACE(row.key);
        // A new folder for each row keeps its log and directories apart from those of the row
        // before.
        Temp_Dir program;
        Fresh(&program);
        std::string prefix;
        if (row.role == ROLE_PMG_ADDR || row.role == ROLE_PMG_PORT) {
            // A server is taken only after those below it, and a port only after its address.
            // pmg_addr_2 therefore needs addresses 0 and 1 in front, pmg_port_2 needs 0, 1 and 2,
            // and pmg_addr_0 gives -1 and so none.
            int last = row.role == ROLE_PMG_ADDR ? row.index - 1 : row.index;
            for (int k = 0; k <= last; ++k) prefix += "pmg_addr_" + std::to_string(k) + " = 10.0.0." + std::to_string(k) + "\n";
            // The legacy program does not read these keys; they would just add notes.
            if (Is_Legacy) prefix.clear();
        }
        // The legacy program sets the modem lines of a USB port itself.
        if (Is_Legacy && row.role != ROLE_USB && strcmp(row.key, "eft_port") != 0) prefix = "eft_port = COM1\n";
        Setting_Type type = Setting_Type_Here(row);
        std::string value, expect, logged;
        char before[300];
        // The default is read before the load so that the value chosen next can differ from it;
        // otherwise a line that did nothing would pass.
        Setting_Value_Text(row, before, sizeof before - 1);
        switch (type) {
            case SET_FLAG:
            case SET_FLAG_INT:
                value = std::string(before) == "1" ? "0" : "1";
                expect = value;
                break;
            case SET_NOT_FLAG:
                value = "1";
                expect = "1";  // read back as the key's own sense
                break;
            case SET_INT:
                // Above the 16-bit range, so a number stored too narrowly would not come back
                // whole.
                value = expect = "123456";
                // A setting of a few values: one of them other than the default.
                if (row.set_low <= row.set_high)
                    value = expect = std::to_string(std::string(before) == std::to_string(row.set_high) ? row.set_low
                                                                                                        : row.set_high);
                break;
            // Beyond 32 bits, which shows that the row is parsed and stored as a long and not cut
            // to an int. It takes a platform whose long has 64 bits.
            case SET_LONG: value = expect = "9876543210"; break;
            case SET_PORT: value = expect = "4321"; break;
            // Negative, so an unsigned slot or a lost sign would be noticed.
            case SET_INT16: value = expect = "-1234"; break;
            // The row number makes the text different for each key while staying short enough for
            // small slots.
            case SET_TEXT: value = expect = std::string("v") + std::to_string(i); break;
        }
        Write_File(program.File("zanther.cfg"), prefix + row.key + " = " + value + "\n");
        EXPECT_EQ(Read_Config(), 1);
        Log_Flush();
        // Value_Of looks the key up by name, so this also shows that the lookup leads to the row
        // that was written.
        EXPECT_EQ(Value_Of(row.key), expect);
        std::string log = capture->Text();
        if (!Is_Legacy && Log_File != nullptr) {
            fflush(Log_File);
            log += Read_File(Log_File_Path.c_str());
        }
        // The values are already in the form in which they are stored, so the word as read and the
        // stored value look alike and one expected line fits both programs.
        EXPECT_NE(log.find(std::string("- ") + row.key + " = " + value + "\n"), std::string::npos) << log;
    }
}

}  // namespace

namespace {

// The sample configuration at the top of the source tree loads without a
// refusal and gives a LAN terminal on the default ports.
TEST_F(Config, SampleConfiguration) {
    std::filesystem::path sample;
    // Climbs from the directory in which the test was started, since that may be a build folder at
    // any depth. Both files must be in one folder, so a stray zanther.cfg on the way is passed
    // over.
    for (std::filesystem::path p = saved_cwd; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::exists(p / "zanther.cfg") && std::filesystem::exists(p / "CMakeLists.txt")) {
            sample = p / "zanther.cfg";
            break;
        }
        // The parent of the root is the root itself and not an empty path, so without this check
        // the loop would not end when nothing is found.
        if (p == p.parent_path()) break;
    }
    // Run from outside the source tree there is nothing to test, which is no failure.
    if (sample.empty()) GTEST_SKIP() << "sample configuration not found from " << saved_cwd;
    std::string text = Read_File(sample.string());
    // The text is copied into the temporary folder, so the log and directories made by loading it
    // do not land in the source tree.
    Cfg(text);
    EXPECT_EQ(Load(), 1);
    EXPECT_EQ(Eft_Port_Kind, PORT_LAN);
    EXPECT_EQ(eft_ip_port, 11146);
    EXPECT_EQ(pos_main_port, 11143);
    EXPECT_EQ(pos_device_port, 11144);
    // The sample names no gateway server, so the legacy program is left with its built-in one and
    // the service with none.
    EXPECT_EQ(Pmg_Server_Count, Is_Legacy ? 1 : 0);
    EXPECT_EQ(Log_Text().find("ERROR"), std::string::npos) << Log_Text();
    EXPECT_TRUE(Logged("- eft_port = LAN\n"));
    EXPECT_TRUE(Logged("- xml_delim = 1\n"));
}

}  // namespace

namespace {

// A path that does not fit is reported and never used cut.
TEST_F(Config, PathTooLongIsAnErrorNotACut) {
    // The folder alone has 4092 characters, and "Log/opi.log" brings the path to 4103.
    std::string deep = "/" + std::string(4090, 'd') + "/";
    // Set after SetUp has called Fresh, which would point the program folder back to dir.
    Plat_Set_Module_Dir(deep.c_str());
    Load();
    if constexpr (Is_Legacy) {
        // The message is cut at 300 characters, as the log repeats the long path.
        EXPECT_TRUE(Logged("- ERROR PATH TOO LONG log_dir '" + deep + "'\n")) << Log_Text().substr(0, 300);
        // The folder that did not fit must be left empty, not shortened to a different one.
        EXPECT_TRUE(log_dir.empty());
    } else {
        EXPECT_TRUE(Logged("- ERROR PATH TOO LONG log_name 'opi.log'\n")) << Log_Text().substr(0, 300);
    }
    // The bare name is what remains. It is relative to the working directory, which SetUp has
    // moved into the temporary folder.
    EXPECT_STREQ(Log_File_Path.c_str(), "opi.log");
    EXPECT_TRUE(Config_Path.empty());
}

}  // namespace
