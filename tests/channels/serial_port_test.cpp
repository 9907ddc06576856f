/*
 * Tests opening, closing and purging the terminal's serial port, the translation of port names
 * into device paths, and the modem line handling. A pseudo-terminal takes the place of the port,
 * and recording hooks replace the modem lines it lacks. The fixture can also point the device
 * directory at a temporary one, so that COM names lead to the pseudo-terminal. Most checks compare
 * the complete log line, so wording, order and channel number all count.
 */
#include "channels/serial_port.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "platform/errors.h"
#include "platform/serial.h"
#include "platform/usb_sysfs.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"
#include "tests/support/usb_tree.h"

namespace {

// Modem lines as a pseudo-terminal cannot show them: every call recorded,
// failures on request.
std::string Line_Calls;
// When set, each hook fails and stores error 31 as the last error, which the callers then put into
// their log lines.
bool Lines_Fail = false;
uint32_t Status_Bits = 0;

// The call is recorded even when it is going to fail, so a test can see that the second line is
// still attempted after the first one failed.
bool Fake_Rts(int, bool on) {
    Line_Calls += on ? "+RTS" : "-RTS";
    if (Lines_Fail) Plat_Set_Last_Error(WIN_ERROR_GEN_FAILURE);
    return !Lines_Fail;
}
bool Fake_Dtr(int, bool on) {
    Line_Calls += on ? "+DTR" : "-DTR";
    if (Lines_Fail) Plat_Set_Last_Error(WIN_ERROR_GEN_FAILURE);
    return !Lines_Fail;
}
// On failure *bits is left untouched, so the caller must not use it after a false return.
bool Fake_Status(int, uint32_t* bits) {
    if (Lines_Fail) {
        Plat_Set_Last_Error(WIN_ERROR_GEN_FAILURE);
        return false;
    }
    *bits = Status_Bits;
    return true;
}

constexpr const char* Stamp = "26-12-16 09:38:23.120";

class Serial_Channel : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        // The recording state is global and outlives a test, so it is cleared before the hooks are
        // installed and a port is opened.
        Line_Calls.clear();
        Lines_Fail = false;
        Status_Bits = 0;
        Plat_Serial_Lines = Serial_Line_Hooks{Fake_Rts, Fake_Dtr, Fake_Status};
        ASSERT_TRUE(pty.Ok());
        Eft_Port_Kind = PORT_COM;
    }
    void TearDown() override { Reset_All(); }

    // "COMn" names the standard port ttyS(n-1) of the device directory; the
    // test's device directory links it to the pseudo-terminal.
    void Link_Com(int n, const std::string& target) {
        // COM numbers start at 1 and ttyS numbers at 0, so COM3 becomes ttyS2.
        std::string link = dev.Path() + "ttyS" + std::to_string(n - 1);
        // symlink fails when the name already exists, so an older link is removed first; a missing
        // one does no harm.
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        Plat_Usb_Set_Roots(nullptr, dev_root().c_str());
    }
    // Temp_Dir paths end in a slash, which is cut off here because the root is passed without one.
    std::string dev_root() const { return dev.Path().substr(0, dev.Path().size() - 1); }

    Fake_Clock clock;
    Temp_Dir dev;
    Pty_Pair pty;
};

TEST_F(Serial_Channel, OpensByDevicePathAndByComName) {
    {
        Log_Capture cap;
        Channel ch = Com_Open(&Eft_Com, pty.Slave_Path().c_str());
        ASSERT_EQ(ch, 1);
        EXPECT_EQ(Eft_Com, 1);
        EXPECT_EQ(Channel_Type_Of(ch), COMM);
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- Open " + pty.Slave_Path() + ", 57.6 kBd (1)\n");
    }
    if constexpr (Is_Legacy)
        EXPECT_EQ(Line_Calls, "-RTS-DTR");  // dtr_rts 0: cleared for every kind
    else
        EXPECT_EQ(Line_Calls, "-RTS-DTR");  // port kind COM: cleared
    // Closed first because opening into a variable that still holds a port logs an extra close
    // line, which would spoil the exact comparison below.
    Com_Close(&Eft_Com);

    Link_Com(3, pty.Slave_Path());
    eft_speed = 115200;
    Log_Capture cap;
    ASSERT_EQ(Com_Open(&Eft_Com, "COM3"), 1);
    EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- Open " + dev.Path() + "ttyS2, 115.2 kBd (1)\n");
    // The port is raw: bytes pass both ways unchanged.
    const std::string frame("\x02\x11\r\n\x00\x03", 6);
    pty.Send(frame);
    char buf[8] = {};
    EXPECT_EQ(Channel_Read_Exact(&Eft_Com, buf, 6, 500), 6);
    EXPECT_EQ(std::string(buf, 6), frame);
}

// A path names the port wherever it lies: a link that a udev rule made
// outside the device directory opens the device it points at.
TEST_F(Serial_Channel, OpensByALinkOutsideTheDeviceDirectory) {
    Temp_Dir run;
    const std::string link = run.Path() + "ttyTERM";
    ASSERT_EQ(symlink(pty.Slave_Path().c_str(), link.c_str()), 0);
    Log_Capture cap;
    ASSERT_EQ(Com_Open(&Eft_Com, link.c_str()), 1);
    EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- Open " + link + ", 57.6 kBd (1)\n");
    const std::string frame("\x02\x11\x03", 3);
    pty.Send(frame);
    char buf[4] = {};
    EXPECT_EQ(Channel_Read_Exact(&Eft_Com, buf, 3, 500), 3);
    EXPECT_EQ(std::string(buf, 3), frame);
}

TEST_F(Serial_Channel, NamesThatAreNoPort) {
    Path_Text path;
    // Covers words without a number, a number below 1, paths that end in a slash and so name no
    // device, and a relative path. Each has to be refused both by the translation and by the open.
    for (const char* bad : {"LAN", "USB", "COM", "COMx", "COM0", "/", "/dev/", "/run/zanther/", "dev/ttyS0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Com_Port_Path(bad, path));
        Log_Capture cap;
        EXPECT_EQ(Com_Open(&Eft_Com, bad), 0);
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- ERROR PORT '" + bad + "'\n");
    }
    // The Windows device prefix is dropped and 12 becomes ttyS11. The test creates none of the
    // devices named here, so a name is judged by its form and not by whether the device exists.
    ASSERT_TRUE(Com_Port_Path("\\\\.\\COM12", path));
    EXPECT_EQ(std::string(path.c_str()), "/dev/ttyS11");
    ASSERT_TRUE(Com_Port_Path("/dev/ttyUSB0", path));
    EXPECT_EQ(std::string(path.c_str()), "/dev/ttyUSB0");
    ASSERT_TRUE(Com_Port_Path("/run/zanther/ttyTERM", path));
    EXPECT_EQ(std::string(path.c_str()), "/run/zanther/ttyTERM");
    EXPECT_EQ(Eft_Com, 0);
}

TEST_F(Serial_Channel, OpenFailuresAndTheirCodes) {
    // Nothing has been linked into the temporary directory, so COM9 leads to a ttyS8 that does not
    // exist and the open reports error 2.
    Plat_Usb_Set_Roots(nullptr, dev_root().c_str());
    {
        Log_Capture cap;
        EXPECT_EQ(Com_Open(&Eft_Com, "COM9"), 0);
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- ERROR OPEN " + dev.Path() +
                                  "ttyS8 #2 - PORT OR FILE NOT FOUND\n");
    }
    // A port that another program holds.
    Plat_Usb_Set_Roots(nullptr, nullptr);
    // Opened through the platform layer, so the port is held without using a channel. The second
    // open is refused with error 5 because a port is held exclusively.
    int held = Plat_Serial_Open(pty.Slave_Path().c_str());
    ASSERT_GE(held, 0);
    {
        Log_Capture cap;
        EXPECT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 0);
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- ERROR OPEN " + pty.Slave_Path() +
                                  " #5 - ACCESS IS DENIED\n");
    }
    Plat_Serial_Close(held);
    EXPECT_EQ(Eft_Com, 0);
    // Neither failed open may keep a slot, so the first one is still free.
    EXPECT_EQ(Channel_Free_Slot(), 1);
}

TEST_F(Serial_Channel, OpenLineAtEveryLogLevel) {
    for (int level : {-1, 0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        Eft_Log_Level = level;
        Log_Capture cap;
        ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
        // rfind with position 0 can match only at the start of the text, so this compares the
        // beginning of the line.
        EXPECT_EQ(cap.Text().rfind(std::string(Stamp) + " EFT -- Open ", 0), 0u);
        Channel_Close(&Eft_Com);
    }
}

TEST_F(Serial_Channel, UnsupportedSpeed) {
    // Not a standard line speed, so applying the settings fails with error 87 after the device
    // itself was opened.
    eft_speed = 12345;
    Log_Capture cap;
    Channel ch = Com_Open(&Eft_Com, pty.Slave_Path().c_str());
    std::string head = std::string(Stamp) + " EFT -- Open " + pty.Slave_Path() + ", ERROR SETCOMMSTATE";
    if constexpr (Is_Legacy) {
        // The older program keeps the port with the line settings it had.
        EXPECT_EQ(ch, 1);
        EXPECT_EQ(cap.Text(), head + " #87 - INVALID PARAMETER (1)\n");
    } else {
        EXPECT_EQ(ch, 0);
        EXPECT_EQ(Eft_Com, 0);
        EXPECT_EQ(cap.Text(), head + " #87 - INVALID PARAMETER\n");
        // Nothing was left holding the port.
        int fd = Plat_Serial_Open(pty.Slave_Path().c_str());
        // A port that is still held refuses a second open, so success here proves that the failed
        // Com_Open released its descriptor.
        EXPECT_GE(fd, 0);
        Plat_Serial_Close(fd);
    }
}

TEST_F(Serial_Channel, ModemLines) {
    // What decides about the lines differs between the variants. In the legacy one dtr_rts does:
    // -1 leaves them alone, 0 clears them and 1 raises them, DTR first. In the other the port kind
    // does: COM clears them even with dtr_rts at 1, and USB leaves them alone.
    struct Case {
        Port_Kind kind;
        int32_t dtr_rts;
        bool fail;
        const char* calls;
        const char* pieces;
    };
    const std::vector<Case> cases = Is_Legacy ? std::vector<Case>{
        {PORT_COM, -1, false, "", ""},
        {PORT_COM, 0, false, "-RTS-DTR", ""},
        {PORT_USB, 1, false, "+DTR+RTS", ""},
        {PORT_COM, 0, true, "-RTS-DTR", ", ClrRTS, ClrDTR #31 - A DEVICE IS NOT FUNCTIONING"},
        {PORT_COM, 1, true, "+DTR+RTS", ", SetDTR, SetRTS #31 - A DEVICE IS NOT FUNCTIONING"},
    } : std::vector<Case>{
        {PORT_COM, 1, false, "-RTS-DTR", ""},
        {PORT_USB, 0, false, "", ""},
        {PORT_COM, 0, true, "-RTS-DTR", ", ClrRTS, ClrDTR #31 - A DEVICE IS NOT FUNCTIONING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        Eft_Port_Kind = c.kind;
        dtr_rts = c.dtr_rts;
        Lines_Fail = c.fail;
        // Emptied for each row, because the recording would otherwise contain the calls of the
        // rows before.
        Line_Calls.clear();
        Log_Capture cap;
        // A modem line that cannot be set does not stop the open; the failure only adds a piece to
        // the log line.
        ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
        EXPECT_EQ(Line_Calls, c.calls);
        // The failed steps are listed first and the error follows once, as in ", ClrRTS, ClrDTR
        // #31 - A DEVICE IS NOT FUNCTIONING".
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- Open " + pty.Slave_Path() + ", 57.6 kBd" +
                                  c.pieces + " (1)\n");
        // Releases slot 1 and the device, both of which the next row needs.
        Channel_Close(&Eft_Com);
    }
}

TEST_F(Serial_Channel, FullTableIsMapHandleError) {
    std::vector<int> fds;
    for (int i = 0; i < Channel_Max; ++i) {
        // Any descriptor can fill a COMM slot; /dev/null can be opened as often as the table has
        // room.
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GT(Channel_Add_Handle(fd), 0);
    }
    Log_Capture cap;
    EXPECT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 0);
    EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- ERROR MAP HANDLE\n");
}

TEST_F(Serial_Channel, CloseClearsBothVariablesAndFreesThePort) {
    // The close line prints this setting and not the path that was opened, which is why "COM3" is
    // expected although the port was opened by its device path.
    eft_port = "COM3";
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    Eft_Link = Eft_Com;
    {
        Log_Capture cap;
        // Closed through Eft_Link on purpose: Eft_Com holds the same channel and has to be cleared
        // with it.
        EXPECT_EQ(Com_Close(&Eft_Link), 1);
        if constexpr (Is_Legacy)
            EXPECT_EQ(cap.Text(), std::string(Stamp) + " -- EFT Close (1)\n");
        else
            EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- Close COM3 (1)\n");
    }
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Channel_Type_Of(1), CHANNEL_FREE);
    // Silent below the default level, and the port opens again.
    Eft_Log_Level = -1;
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    // The open line appears even at level -1, so the capture starts after the open to see the
    // close alone.
    Log_Capture cap;
    Com_Close(&Eft_Com);
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(Eft_Com, 0);
}

TEST_F(Serial_Channel, PurgeOnlyTheTerminalPort) {
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    Eft_Link = Eft_Com;
    pty.Send("stale");
    // Waits until the bytes have reached the port; otherwise the purge might run before there was
    // anything to discard.
    ASSERT_EQ(Plat_Serial_Wait_Readable(Channel_Handle(Eft_Com), 500), 1);
    Eft_Log_Level = 1;
    {
        // A variable that does not hold the terminal port's channel.
        Log_Capture cap;
        // The terminal port is channel 1, so neither this variable nor the unset Pos_Main refers
        // to it, and both purges must leave the waiting input alone.
        Channel other = 2;
        Com_Purge(&other);
        Com_Purge(&Pos_Main);
        EXPECT_EQ(cap.Text(), "");
        // A wait of 0 ms only looks: the unread bytes are still there.
        EXPECT_EQ(Plat_Serial_Wait_Readable(Channel_Handle(Eft_Com), 0), 1);
    }
    {
        Log_Capture cap;
        Com_Purge(&Eft_Link);  // Eft_Link holds Eft_Com's channel
        if constexpr (Is_Legacy)
            EXPECT_EQ(cap.Text(), std::string(Stamp) + " -- EFT COM Purge Tx/Rx buffer (1)\n");
        else
            EXPECT_EQ(cap.Text(), std::string(Stamp) + " EFT -- COM Purge Tx/Rx buffer (1)\n");
    }
    char buf[8];
    EXPECT_EQ(Plat_Serial_Read(Channel_Handle(Eft_Com), buf, 5, 50), 0);
    // Silent at the default level.
    Eft_Log_Level = 0;
    Log_Capture cap;
    Com_Purge(&Eft_Com);
    EXPECT_EQ(cap.Text(), "");
    // Input already read ahead from the line goes with it.
    pty.Send("stale");
    // All five bytes must be waiting before the next read, so that one read can take them in
    // together. With fewer, the read-ahead buffer could end up empty and the check on it would
    // fail. The loop gives up after 500 rounds of 2 ms, about one second.
    int waiting = 0;
    for (int i = 0; i < 500 && waiting < 5; ++i) {
        if (ioctl(Channel_Handle(Eft_Com), FIONREAD, &waiting) != 0) waiting = 0;
        if (waiting < 5) usleep(2000);
    }
    ASSERT_EQ(waiting, 5);
    // One byte is handed out and the rest stays in the channel's own buffer. The purge has to
    // empty that as well, since flushing the device alone would leave old bytes to be read later.
    ASSERT_EQ(Channel_Read_Exact(&Eft_Com, buf, 1, 500), 1);
    ASSERT_GT(Channel_Buffered(Eft_Com), 0);
    Com_Purge(&Eft_Com);
    EXPECT_EQ(Channel_Buffered(Eft_Com), 0);
    EXPECT_EQ(Channel_Read_Exact(&Eft_Com, buf, 1, 50), 0);
}

TEST_F(Serial_Channel, ModemStatus) {
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    Status_Bits = SERIAL_MS_CTS | SERIAL_MS_RLSD;
    // 0x90 is the combination of the two bits set above, so the status comes through unchanged.
    EXPECT_EQ(Com_Modem_Status(Eft_Com), 0x90u);
    // Each failure returns 0, which looks the same as no line being active, so only the log tells
    // the cause. Channels 0 and 15 are no valid numbers, 2 is valid but free, and 1 is the open
    // port whose status call fails.
    struct Case {
        Channel ch;
        bool fail;
        const char* text;
    } cases[] = {
        {0, false, "HANDLE"},
        {15, false, "HANDLE"},
        {2, false, "HANDLE IS NOT FILE"},
        {1, true, "#31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Lines_Fail = c.fail;
        Log_Capture cap;
        EXPECT_EQ(Com_Modem_Status(c.ch), 0u);
        EXPECT_EQ(cap.Text(), std::string(Stamp) + " COM -- ERROR GET MODEM STATUS - " + c.text + " (" +
                                  std::to_string(c.ch) + ")\n");
    }
}

}  // namespace

namespace {

TEST_F(Serial_Channel, OpenIntoAnOpenVariableClosesTheOldPortFirst) {
    eft_port = "COM1";
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    // Opening the same device again must not find it held by the stale port.
    Log_Capture cap;
    // The port is held exclusively, so the old one must be closed before the device is opened
    // again. The captured text shows that order: the close line first, then the open line.
    ASSERT_EQ(Com_Open(&Eft_Com, pty.Slave_Path().c_str()), 1);
    std::string close_line =
        Is_Legacy ? std::string(Stamp) + " -- EFT Close (1)\n" : std::string(Stamp) + " EFT -- Close COM1 (1)\n";
    EXPECT_EQ(cap.Text(), close_line + Stamp + " EFT -- Open " + pty.Slave_Path() + ", 57.6 kBd (1)\n");
    // The new port took over slot 1, so the replacement did not use up a second slot.
    EXPECT_EQ(Channel_Free_Slot(), 2);
}

TEST_F(Serial_Channel, PurgeFailureIsLoggedAtEveryLevel) {
    // A descriptor that is no serial line cannot be purged.
    Eft_Com = Channel_Add_Handle(open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_EQ(Eft_Com, 1);
    // This level silences the ordinary close line, but an error must still be logged.
    Eft_Log_Level = -1;
    Log_Capture cap;
    Com_Purge(&Eft_Com);
    std::string text = cap.Text();
    std::string head = Is_Legacy ? std::string(Stamp) + " -- EFT COM PURGE TX/RX BUFFER ERROR #"
                                 : std::string(Stamp) + " EFT -- COM PURGE TX/RX BUFFER ERROR #";
    // Only the start and the end of the line are compared; the error number in between is left
    // open.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find(" (1)\n"), std::string::npos) << text;
}

}  // namespace
