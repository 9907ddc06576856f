// Terminal commands and file transfer against a scripted terminal on a
// pseudo-terminal: the exact frames, the upload block by block, the download
// into a file, and the port check for every port kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "link/commands.h"
#include "link/dispatcher.h"
#include "link/exchange.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/link_script.h"
#include "tests/support/test_support.h"

namespace {

using namespace link_script;

// Fixture for the terminal command tests. SetUp starts the scripted link but opens no terminal, so
// a test that needs a closed link simply leaves out the call to Terminal(). The code under test
// keeps its state in globals such as zanther_id, Eft_Link and abort_request, so TearDown resets
// them between tests. Branches on Is_Legacy hold the different frames, results and log lines
// expected from the two variants.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Start_Scripted_Link());
    }
    void TearDown() override { Reset_All(); }
    void Terminal() { ASSERT_TRUE(Open_Terminal(&eft)); }
    Far_End eft;
};

// The whole frame written out by hand: start byte 02, type 61, length 02 00 with the low byte
// first, data FF 01, check byte 04, end byte 03. That is 8 bytes, the value Terminal_Restart
// returns. Tests compare against these literal bytes, so they don't depend on the helper that
// builds the other expected frames.
const Bytes Restart_Frame{0x02, 0x61, 0x02, 0x00, 0xFF, 0x01, 0x04, 0x03};

// ---------------------------------------------------------------- commands

TEST_F(Commands, AbortRequestGoldenFrame) {
    // Both variants are driven from one thread, so any answer the call waits for must already be
    // queued on the terminal's side. The legacy variant waits for an ACK and returns SEND_ACKED;
    // the other returns the number of bytes written and needs no answer.
    Terminal();
    zanther_id = 1;
    Log_Capture log;
    if (Is_Legacy) {
        // Never the version; waits for the ACK.
        eft.Send(Ack_Frame);
        EXPECT_EQ(AbortRequest(), SEND_ACKED);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsa")));
        EXPECT_EQ(Count_In(log.Text(), "<- EFT AbortRequest\n"), 1u) << log.Text();
        // A value of 2 in abort_request makes the legacy call send Xsd in place of Xsa and log it
        // under a different command name.
        abort_request = 2;
        eft.Send(Ack_Frame);
        EXPECT_EQ(AbortRequest(), SEND_ACKED);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsd")));
        EXPECT_EQ(Count_In(log.Text(), "<- EFT DisableCardReading\n"), 1u) << log.Text();
    } else {
        // The result is the frame length: 12 data bytes (4 for the Xsa field, 8 for the w field)
        // plus 6 of framing make 18. With zanther_id at 0 the w field is left out, which gives 4 +
        // 6 = 10.
        EXPECT_EQ(AbortRequest(), 18);
        const Bytes golden{0x02, 0x74, 0x0C, 0x00, 0x1B, 'X', 's', 'a', 0x1B, 'w',
                           '4',  '0',  '0',  '1',  '8',  '4', 0x62, 0x03};
        EXPECT_EQ(Hex(eft.Take()), Hex(golden));
        EXPECT_EQ(Count_In(log.Text(), "EFT <- AbortRequest |Xsa|w400184 (1)\n"), 1u) << log.Text();
        zanther_id = 0;
        EXPECT_EQ(AbortRequest(), 10);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsa")));
    }
}

// Guards the rule that sending an abort builds its frame in storage of its own. If it used the
// caller's record, the frame still being handled would be overwritten halfway through.
TEST_F(Commands, AbortRequestLeavesTheMainLoopsRecordAlone) {
    Terminal();
    zanther_id = 1;
    // The frame being handled sits in the main loop's record while the abort
    // goes out (a timer expiry, a result that calls for it).
    static Dravik_Msg main_record;
    Msg_Build(&main_record, DRAVIK_TRN_RES, "\x1bXP\x1br0");
    static Dravik_Msg before;
    memcpy(before.raw, main_record.raw, sizeof before.raw);
    if (Is_Legacy) eft.Send(Ack_Frame);
    EXPECT_GT(AbortRequest(), 0);
    // Compares the full raw buffer and not just the used length, so a stray write past the end of
    // the short message is caught too.
    EXPECT_EQ(0, memcmp(before.raw, main_record.raw, sizeof before.raw));
}

// Terminal() is not called, so the link is closed. The result is 0 here, whereas GetAppInfo
// returns -1 in the same situation.
TEST_F(Commands, AbortRequestOnAClosedLink) {
    Log_Capture log;
    EXPECT_EQ(AbortRequest(), 0);
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "-- EFT ERROR SENT ABORT, CONNECTION IS CLOSED !\n"
                                          : "EFT -- ERROR SENT ABORT, CONNECTION IS CLOSED !\n"),
              1u)
        << log.Text();
}

// No ACK is queued in either variant: the call returns the bytes written without waiting. The
// legacy frame carries its version field without zanther_id being set here, while the other
// variant adds the field with zanther_id at 1 and omits it at 0.
TEST_F(Commands, GetAppInfoFrames) {
    Terminal();
    Log_Capture log;
    if (Is_Legacy) {
        EXPECT_EQ(GetAppInfo(), 18);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsi\x1bw134123")));
        EXPECT_EQ(Count_In(log.Text(), "<- EFT GetAppInfo\n"), 1u) << log.Text();
    } else {
        zanther_id = 0;
        EXPECT_EQ(GetAppInfo(), 10);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsi")));
        zanther_id = 1;
        EXPECT_EQ(GetAppInfo(), 18);
        EXPECT_EQ(Hex(eft.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, "\x1bXsi\x1bw400184")));
        EXPECT_EQ(Count_In(log.Text(), "EFT <- GetAppInfo |Xsi|w400184 (1)\n"), 1u) << log.Text();
    }
    Channel_Close(&Eft_Com);
    EXPECT_EQ(GetAppInfo(), -1);
}

TEST_F(Commands, TerminalRestartGoldenFrame) {
    // Before a terminal is open the call returns 0. The fake clock is created only afterwards, so
    // the 100 ms checked below belongs to the restart that was really sent.
    EXPECT_EQ(Terminal_Restart(), 0);
    Terminal();
    Fake_Clock clock;
    Log_Capture log;
    EXPECT_EQ(Terminal_Restart(), 8);
    EXPECT_EQ(Hex(eft.Take()), Hex(Restart_Frame));
    EXPECT_EQ(clock.Slept_Ms(), 100);
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "<- EFT RESTART\n" : "EFT <- RESTART\n"), 1u) << log.Text();
}

// ---------------------------------------------------------------- upload

Bytes Block_Frame(uint16_t number, uint16_t total, const std::string& payload) {
    // A block's data starts with a 4-byte header, number then total, each 16 bits with the low
    // byte first. Block 3 of 5 therefore begins 03 00 05 00, and the payload follows at offset 4.
    Bytes data(4 + payload.size());
    data[0] = static_cast<uint8_t>(number & 0xFF);
    data[1] = static_cast<uint8_t>(number >> 8);
    data[2] = static_cast<uint8_t>(total & 0xFF);
    data[3] = static_cast<uint8_t>(total >> 8);
    for (size_t i = 0; i < payload.size(); ++i) data[4 + i] = static_cast<uint8_t>(payload[i]);
    return Frame_Of(DRAVIK_DATABLOCK, data);
}

// Deterministic file content: the first bytes are 7, 38 and 69. Because 31 is odd, each run of 256
// bytes holds every byte value once, including 02 and 03, so longer payloads contain the same
// values that mark a frame's start and end.
std::string Content(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

struct Upload_Case {
    const char* what;
    size_t size;
    std::vector<size_t> blocks;  // payload size of each block
    // Rounded down, unlike the number of blocks sent: 1000 bytes are logged as 1 although two
    // blocks go out, and 6149 bytes as 12 although there are 13.
    int logged_blocks;           // the open line's size in whole blocks
};

TEST_F(Commands, UploadOfEmptyOneThousandByteAndMultiBlockFiles) {
    const Upload_Case cases[] = {
        {"empty file", 0, {}, 0},
        {"1000 bytes", 1000, {512, 488}, 1},
        {"three whole blocks", 1536, {512, 512, 512}, 3},
        {"13 blocks, more than the old fixed total", 12 * 512 + 5, std::vector<size_t>(12, 512), 12},
    };
    for (const Upload_Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets the globals and opens its own terminal, so a leftover frame or setting
        // from one file size can't affect the next.
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        timeout_resp = 120;
        timeout_rw_com = 80;
        Far_End terminal;
        ASSERT_TRUE(Open_Terminal(&terminal));
        Temp_Dir dir;
        std::string path = dir.File("param.dat");
        std::string content = Content(c.size);
        Write_File(path, content);
        std::vector<size_t> sizes = c.blocks;
        // The table lists only the twelve full blocks of this case; the last 5 bytes of 12 * 512 +
        // 5 = 6149 are added here as block 13.
        if (c.size == 12 * 512 + 5) sizes.push_back(5);
        // ACKs for the two ART_COMMANDs and every block.
        for (size_t i = 0; i < sizes.size() + 2; ++i) terminal.Send(Ack_Frame);
        Log_Capture log;
        Fake_Clock clock;
        EXPECT_GT(File_Upload(path.c_str()), 0);

        // The expected conversation in order: the opening command 10 01, the name command 03 01
        // followed by the path without a terminating zero, the data blocks, then the restart. An
        // empty file has no blocks, which leaves three frames.
        std::vector<Bytes> want;
        want.push_back(Frame_Of(DRAVIK_ART_COMMAND, Bytes{0x10, 0x01}));
        Bytes name(2 + path.size());
        name[0] = 0x03;
        name[1] = 0x01;
        for (size_t i = 0; i < path.size(); ++i) name[2 + i] = static_cast<uint8_t>(path[i]);
        want.push_back(Frame_Of(DRAVIK_ART_COMMAND, name));
        size_t at = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Block numbers start at 1 and the total counts a short last block, so the 1000-byte
            // file gives 1/2 with 512 bytes and 2/2 with 488.
            want.push_back(Block_Frame(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(sizes.size()),
                                       content.substr(at, sizes[i])));
            at += sizes[i];
        }
        want.push_back(Restart_Frame);
        std::vector<Bytes> got = Frames_In(terminal.Take());
        // Must stop the test on a mismatch, since the loop below indexes got by the size of want.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Hex(got[i]), Hex(want[i])) << "frame " << i;
        std::string open_line = "Open file '" + path + "' - Blok:" + std::to_string(c.logged_blocks) + "\n";
        EXPECT_EQ(Count_In(log.Text(), open_line), 1u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "Close file '" + path + "'\n"), 1u) << log.Text();
        // The empty file sends no block, so there is no sizes[0] to read and no Read or Send line
        // to look for.
        if (!sizes.empty()) {
            std::string first = "Read 1/" + std::to_string(sizes.size()) + " - " + std::to_string(sizes[0]) + " bytes\n";
            EXPECT_EQ(Count_In(log.Text(), first), 1u) << log.Text();
            // The logged size is that of the whole frame: payload, 4 bytes of block header and 6
            // of framing. A 512-byte payload is logged as 522.
            std::string sent = "Send (" + std::to_string(sizes[0] + 10) + ") 1/" + std::to_string(sizes.size());
            EXPECT_EQ(Count_In(log.Text(), sent), 1u) << log.Text();
        }
    }
}

struct Answer_Case {
    const char* what;
    Bytes answers;      // after the two ACKs of the ART_COMMANDs
    size_t block_sends;  // of block 1
    bool restart;
    // Type of the frame that must be waiting in the pending slot afterwards; 0 means the slot must
    // be empty.
    uint8_t pending;
};

// What the upload does with each kind of answer to its only data block. A plain NAK causes a
// resend, up to three sends in all. Silence, or an answer that ends the upload, allows no resend
// and no restart frame. Host requests are set aside without using up a send, so the wait for the
// ACK continues.
TEST_F(Commands, UploadMovesOnlyOnAnAck) {
    const Answer_Case cases[] = {
        {"NAK, then ACK", Cat({Nak_Frame, Ack_Frame}), 1 + 1, true, 0},
        {"three NAKs end it", Cat({Nak_Frame, Nak_Frame, Nak_Frame}), 3, false, 0},
        {"silence ends it", {}, 1, false, 0},
        {"a result instead of the ACK ends it and is kept", Frame_Of(DRAVIK_TRN_RES, "\x1bXP"), 1, false,
         DRAVIK_TRN_RES},
        {"a NAK with data ends it", Frame_Of(DRAVIK_NAK, "9"), 1, false, 0},
        // Host traffic that crossed the block is held for the relay; the
        // block's ACK is still read, and the upload goes on.
        {"a host request before the ACK is held", Cat({Frame_Of(DRAVIK_SRV_REQ, "\x1bHa"), Ack_Frame}), 1, true,
         DRAVIK_SRV_REQ},
        {"a host request before a NAK is held", Cat({Frame_Of(DRAVIK_SYS_REQ, "\x1bHa"), Nak_Frame, Ack_Frame}), 2,
         true, DRAVIK_SYS_REQ},
        {"the end of the host exchange ends it and is kept", Frame_Of(DRAVIK_DISCONNECT, Bytes{}), 1, false,
         DRAVIK_DISCONNECT},
    };
    for (const Answer_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
        timeout_resp = 100;
        timeout_rw_com = 80;
        Far_End terminal;
        ASSERT_TRUE(Open_Terminal(&terminal));
        Temp_Dir dir;
        std::string path = dir.File("one.dat");
        Write_File(path, "abc");
        // All answers are queued before the upload starts and are read in order: the first two
        // ACKs settle the opening and name commands, and the rest meet the block.
        terminal.Send(Cat({Ack_Frame, Ack_Frame, c.answers}));
        Fake_Clock clock;
        File_Upload(path.c_str());
        Bytes block = Block_Frame(1, 1, "abc");
        size_t sends = 0;
        bool restarted = false;
        for (const Bytes& f : Frames_In(terminal.Take())) {
            // A resend repeats the block unchanged, so counting equal frames counts the sends.
            sends += f == block;
            restarted = restarted || f == Restart_Frame;
        }
        EXPECT_EQ(sends, c.block_sends);
        EXPECT_EQ(restarted, c.restart);
        static Dravik_Msg taken;
        Channel* from = nullptr;
        // The take reports whether a frame was held. This also proves the negative cases: a NAK
        // with data ends the upload but is not kept.
        EXPECT_EQ(Pending_Frame_Take(&taken, &from), c.pending != 0);
        if (c.pending) {
            EXPECT_EQ(taken.Type(), c.pending);
        }
    }
}

TEST_F(Commands, UploadFailures) {
    Terminal();
    Temp_Dir dir;
    {
        Log_Capture log;
        std::string missing = dir.File("missing.dat");
        EXPECT_EQ(File_Upload(missing.c_str()), -1);
        EXPECT_EQ(Count_In(log.Text(), "OPEN FILE '" + missing + "' ERROR\n"), 1u) << log.Text();
        // The file is opened before anything is sent, so a missing file leaves the terminal
        // undisturbed.
        EXPECT_TRUE(eft.Take().empty());
    }
    {
        // No answer to the opening command: the terminal is told to restart.
        std::string path = dir.File("p.dat");
        Write_File(path, "x");
        Fake_Clock clock;
        EXPECT_EQ(File_Upload(path.c_str()), 0);
        // Only the last frame is checked, so the test does not fix how often the unanswered
        // opening command is sent. Compare silence after a data block, where no restart follows.
        std::vector<Bytes> frames = Frames_In(eft.Take());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), Restart_Frame);
    }
    {
        // More blocks than the 16-bit number can count: refused up front.
        std::string path = dir.File("huge.dat");
        Write_File(path, "");
        // Extends the empty file to 33,554,433 bytes without writing them. The single byte past
        // 65536 full blocks needs a block of its own, hence 65537 in the log line.
        ASSERT_EQ(truncate(path.c_str(), 65536LL * 512 + 1), 0);
        Log_Capture log;
        EXPECT_EQ(File_Upload(path.c_str()), -1);
        EXPECT_EQ(Count_In(log.Text(), "TOO LARGE, 65537 BLOCKS"), 1u) << log.Text();
        EXPECT_TRUE(eft.Take().empty());
    }
}

// ---------------------------------------------------------------- download

Dravik_Msg Block_Msg(uint16_t number, uint16_t total, const std::string& payload) {
    Bytes f = Block_Frame(number, total, payload);
    Dravik_Msg m;
    // Copies the frame without its start and end bytes, because raw begins at the type byte. A
    // 3-byte payload makes a 13-byte frame, of which 11 are copied: type, length, block header,
    // payload and check byte.
    memcpy(m.raw, f.data() + 1, f.size() - 2);
    return m;
}

TEST_F(Commands, ReceivedBlockIsAckedAndLogged) {
    Terminal();
    Log_Capture log;
    static Dravik_Msg m;
    // No download name has been given, so the block is acknowledged and logged but stored nowhere.
    // The log puts the total before the number: block 3 of 5 reads 5/3.
    m = Block_Msg(3, 5, std::string(100, 'd'));
    EXPECT_EQ(DataBlock_Receive(&m), 0);
    EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
    EXPECT_EQ(Count_In(log.Text(), Is_Legacy ? "-> EFT DataBlock read 5/3 - 100 bytes\n" : "EFT -> DataBlock read 5/3 - 100 bytes\n"),
              1u)
        << log.Text();
    // A block shorter than its header carries no payload.
    Msg_Build_Bytes(&m, DRAVIK_DATABLOCK, reinterpret_cast<const uint8_t*>("\x01\x00\x02"), 3);
    EXPECT_EQ(DataBlock_Receive(&m), 0);
    EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
    // The bytes 01 00 still give number 1, but only one byte of the total arrived, so it is logged
    // as 0.
    EXPECT_EQ(Count_In(log.Text(), "DataBlock read 0/1 - 0 bytes\n"), 1u) << log.Text();
}

TEST_F(Commands, DownloadWithARepeatedAndAMissingBlock) {
    Terminal();
    Temp_Dir dir;
    std::string path = dir.File("param.dat");
    Fake_Clock clock;
    struct Step {
        uint16_t number;
        std::string payload;
    };
    // Names the target file and then feeds the blocks in the given order. The name has to be given
    // anew for each run, because the last block clears it.
    auto run = [&](const std::vector<Step>& steps, uint16_t total) {
        DataBlock_Download_Name(path.c_str());
        static Dravik_Msg m;
        for (const Step& s : steps) {
            m = Block_Msg(s.number, total, s.payload);
            EXPECT_EQ(DataBlock_Receive(&m), 0);
        }
    };
    {
        Log_Capture log;
        // Block 2 comes twice, as it would if its ACK were lost. Both copies are ACKed, but the
        // second is not stored: four ACKs and the restart make five frames, while the log has only
        // three Save lines.
        run({{1, "aaa"}, {2, "bbb"}, {2, "bbb"}, {3, "ccc"}}, 3);
        EXPECT_EQ(Read_File(path), "aaabbbccc");
        std::vector<Bytes> frames = Frames_In(eft.Take());
        ASSERT_EQ(frames.size(), 5u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i], Ack_Frame);
        EXPECT_EQ(frames[4], Restart_Frame);
        EXPECT_EQ(Count_In(log.Text(), "Open file '" + path + "'\n"), 1u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "DataBlock Save 3/"), 3u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "Close file '" + path + "'\n"), 1u) << log.Text();
    }
    {
        // Block 3 of 4 never came: nothing after the gap is stored and the
        // file is reported incomplete.
        Log_Capture log;
        // Block 4 equals the total and so ends the download even though it is not stored. Block 1
        // started the file afresh, so nothing of the previous run's content remains.
        run({{1, "111"}, {2, "222"}, {4, "444"}}, 4);
        EXPECT_EQ(Read_File(path), "111222");
        EXPECT_EQ(Count_In(log.Text(), "OUT OF ORDER, NOT SAVED"), 1u) << log.Text();
        EXPECT_EQ(Count_In(log.Text(), "INCOMPLETE"), 1u) << log.Text();
        std::vector<Bytes> frames = Frames_In(eft.Take());
        // The terminal is told to restart after an incomplete download too.
        EXPECT_EQ(frames.back(), Restart_Frame);
    }
    {
        // After the last block the name is cleared: further blocks only ACKed.
        static Dravik_Msg m;
        m = Block_Msg(1, 1, "zzz");
        DataBlock_Receive(&m);
        EXPECT_EQ(Read_File(path), "111222");
        EXPECT_EQ(Hex(eft.Take()), Hex(Ack_Frame));
    }
}

TEST_F(Commands, ShortBlockDuringADownloadNeitherRestartsNorEndsIt) {
    Terminal();
    Temp_Dir dir;
    std::string path = dir.File("param.dat");
    Fake_Clock clock;
    Log_Capture log;
    DataBlock_Download_Name(path.c_str());
    static Dravik_Msg m;
    m = Block_Msg(1, 3, "aaa");
    EXPECT_EQ(DataBlock_Receive(&m), 0);
    // Shorter than the block header: number and total cannot be read, so it
    // is neither a first block (which would start the file again) nor a last.
    for (const std::string& shorter : {std::string("\x01\x00", 2), std::string("\x01\x00\x00", 3), std::string()}) {
        // The length is passed explicitly because these payloads contain zero bytes; the three
        // cases are 2, 3 and 0 bytes long.
        Msg_Build_Bytes(&m, DRAVIK_DATABLOCK, reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size());
        EXPECT_EQ(DataBlock_Receive(&m), 0);
    }
    m = Block_Msg(2, 3, "bbb");
    EXPECT_EQ(DataBlock_Receive(&m), 0);
    m = Block_Msg(3, 3, "ccc");
    EXPECT_EQ(DataBlock_Receive(&m), 0);
    EXPECT_EQ(Read_File(path), "aaabbbccc") << log.Text();
    std::vector<Bytes> frames = Frames_In(eft.Take());
    // Three real blocks and three short ones are each ACKed, and the restart after block 3 makes
    // seven. Block 2 is still accepted as the next in order, so the short blocks did not disturb
    // the count.
    ASSERT_EQ(frames.size(), 7u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i], Ack_Frame);
    EXPECT_EQ(frames[6], Restart_Frame);
    EXPECT_EQ(Count_In(log.Text(), "Open file '" + path + "'\n"), 1u) << log.Text();
    EXPECT_EQ(Count_In(log.Text(), "INCOMPLETE"), 0u) << log.Text();
}

// ---------------------------------------------------------------- port check

struct Port_Case {
    const char* what;
    Port_Kind kind;
    bool link_open;  // Eft_Link open before the check
    // Takes precedence over link_open: when set, the terminal is opened on the pseudo-terminal;
    // when only link_open is set, it is a socket, as in the connected LAN case.
    bool com_open;
    bool result;
    const char* line;  // "" for none
};

TEST_F(Commands, PortCheckForEveryPortKind) {
    const Port_Case cases[] = {
        {"COM open", PORT_COM, true, true, true, ""},
        {"COM closed", PORT_COM, false, false, false, "COM PORT NOT OPENED"},
        {"USB closed", PORT_USB, false, false, false, "USB PORT NOT OPENED"},
        {"USB open", PORT_USB, true, true, true, ""},
        {"LAN off-line", PORT_LAN, false, false, false, "TERMINAL IS OFF-LINE !"},
        {"LAN connected", PORT_LAN, true, false, true, ""},
        {"no port defined", PORT_NONE, false, false, false, "PORT NOT DEFINED"},
    };
    for (const Port_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset_All();
        Far_End terminal;
        if (c.com_open) {
            ASSERT_TRUE(Open_Terminal(&terminal));
        } else if (c.link_open) {
            ASSERT_TRUE(Open_Socket_Terminal(&terminal));
        }
        // Set after the terminal is opened, so the check sees the kind named in the table whatever
        // the opening helpers left there.
        Eft_Port_Kind = c.kind;
        Log_Capture log;
        EXPECT_EQ(Eft_Port_Check(), c.result);
        std::string text = log.Text();
        // A check that succeeds must log nothing at all.
        if (c.line[0] == '\0') {
            EXPECT_TRUE(text.empty()) << text;
        } else if (Is_Legacy) {
            // The legacy line is set off by blank space, with a newline before it and two after;
            // the other variant writes a single plain line.
            EXPECT_EQ(Count_In(text, std::string("== EFT ") + c.line + "\n\n"), 1u) << text;
            EXPECT_EQ(text[0], '\n') << text;
        } else {
            EXPECT_EQ(Count_In(text, std::string("EFT == ") + c.line + "\n"), 1u) << text;
        }
    }
}

// For a client port the check itself makes the connection. A failure leaves Eft_Link at 0 so that
// the next check tries again, and a connection already open is reused.
TEST_F(Commands, PortCheckConnectsAClientTerminalOnDemand) {
    Eft_Port_Kind = PORT_CLIENT;
    Eft_Is_Client = true;
    timeout_connect = 1;
    eft_ip_addr = "127.0.0.1";
    eft_ip_port = net_peer::Closed_Port();
    {
        Log_Capture log;
        EXPECT_FALSE(Eft_Port_Check());
        EXPECT_EQ(Eft_Link, 0);
        EXPECT_EQ(Count_In(log.Text(), "OPEN ERROR"), 1u) << log.Text();
        if (!Is_Legacy) {
            EXPECT_EQ(Count_In(log.Text(), "EFT -- ERROR OPEN CLIENT\n"), 1u) << log.Text();
        }
    }
    {
        // The next request tries again.
        Log_Capture log;
        EXPECT_FALSE(Eft_Port_Check());
        EXPECT_EQ(Count_In(log.Text(), "OPEN ERROR"), 1u) << log.Text();
    }
    uint16_t port = 0;
    // Listening is enough for the connect to succeed, because the system completes it before
    // Accept is called. That lets one thread play both ends.
    int listen_fd = net_peer::Listen(&port);
    eft_ip_port = port;
    EXPECT_TRUE(Eft_Port_Check());
    EXPECT_GT(Eft_Client, 0);
    EXPECT_EQ(Eft_Link, Eft_Client);
    Far_End terminal;
    terminal.fd = net_peer::Accept(listen_fd);
    ASSERT_GE(terminal.fd, 0);
    // Connected: the next check uses the open connection.
    Channel client = Eft_Client;
    zanther_id = 0;
    EXPECT_TRUE(Eft_Port_Check());
    // The same channel value shows that the second check did not open another connection.
    EXPECT_EQ(Eft_Client, client);
    GetAppInfo();
    // The request arrives at the accepted socket, so commands really travel over the connection
    // the check made. With zanther_id at 0 only the legacy frame has a version field.
    EXPECT_EQ(Hex(terminal.Take()), Hex(Frame_Of(DRAVIK_TRN_REQ, Is_Legacy ? "\x1bXsi\x1bw134123" : "\x1bXsi")));
    close(listen_fd);
}

}  // namespace
