// The interrupted-connection receipt, sent to a POS device listener on
// loopback played by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <cstddef>
#include <string>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/interrupt_receipt.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/opi/xml_check.h"
#include "tests/support/test_support.h"

namespace {

// A system print: the notice's lines as they stand, converted from
// Windows-1250 to UTF-8.
const std::string Notice_Request =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceRequest RequestType=\"Output\" WorkstationID=\"POS1\" RequestID=\"17\">\n"
    "  <Output OutDeviceTarget=\"Printer\">\n"
    "    <TextLine> P\xC5\x99" "eru\xC5\xA1" "eno spojen\xC3\xAD</TextLine>\n"
    "    <TextLine>s platebn\xC3\xADm termin\xC3\xA1lem.</TextLine>\n"
    "    <TextLine> Informujte Talvenn.</TextLine>\n"
    "    <TextLine> Opakujte platbu.</TextLine>\n"
    "    <TextLine> Stvrzenku uschovejte!</TextLine>\n"
    "  </Output>\n"
    "</DeviceRequest>\n";

// The test plays the POS: pos_far is the peer of the open main connection, listener the device
// port the receipt is sent to. Both hold -1 while not open, and a test that closes one early sets
// it back to -1 so that TearDown does not close the descriptor a second time.
class Interrupt_Receipt : public ::testing::Test {
protected:
    // The two identifiers set here stand literally in Notice_Request, so changing one means
    // changing the other. A skip keeps the test body from running, but gtest still calls TearDown,
    // which then finds both descriptors at -1.
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's interrupted-connection receipt";
        Reset_All();
        Use_Xml_Delim(1);
        Pos_Log_Brief = false;
        Pos_Peer_Ip = "127.0.0.1";
        Opi_Request.WorkstationID = "POS1";
        Opi_Request.RequestID = "17";
    }
    void TearDown() override {
        if (listener >= 0) Plat_Fd_Close(listener);
        if (pos_far >= 0) Plat_Fd_Close(pos_far);
        Reset_All();
    }
    // The POS: its main connection open, its device port listening.
    void Pos_Up() {
        pos_far = net_peer::Open_Role(&Pos_Main);
        ASSERT_GT(Pos_Main, 0);
        uint16_t port = 0;
        listener = net_peer::Listen(&port);
        ASSERT_GE(listener, 0);
        pos_device_port = port;
    }
    // One OPI frame as the POS reads it: 4-byte big-endian length, the XML.
    static std::string Read_Frame(int fd) {
        std::string got;
        // The size is tested first because Length_Of reads four bytes. One receive may bring only
        // part of a frame: with a length field of 300 the loop goes on until 304 bytes are in. An
        // empty receive ends it early and the caller gets a short frame.
        while (got.size() < 4 || got.size() < 4 + Length_Of(got)) {
            const std::string more = net_peer::Recv(fd, 1000);
            if (more.empty()) break;
            got += more;
        }
        return got;
    }
    static size_t Length_Of(const std::string& frame) {
        const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
        // The bytes are read as unsigned char so that values from 0x80 up do not turn negative.
        // Bytes 00 00 01 2C give 256 + 44 = 300.
        return (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    }
    int listener = -1;
    int pos_far = -1;
};

TEST_F(Interrupt_Receipt, SentAsAPrintRequestOnTheDeviceChannel) {
    Pos_Up();
    const int sent = Print_Interrupt_Receipt();
    // Accepting after the print call has returned works because the listening socket queues the
    // connection and its data, so the test needs no second thread.
    const int device = net_peer::Accept(listener);
    ASSERT_GE(device, 0) << "the device channel was not opened";
    const std::string frame = Read_Frame(device);
    Plat_Fd_Close(device);
    ASSERT_GE(frame.size(), 4u);
    const std::string xml = frame.substr(4);
    EXPECT_EQ(Length_Of(frame), xml.size());
    // The return value counts the four length bytes as well as the XML.
    EXPECT_EQ(sent, static_cast<int>(frame.size()));
    EXPECT_EQ(xml, Notice_Request);
    EXPECT_EQ(Xml_Parse_Error(xml), "");
}

TEST_F(Interrupt_Receipt, NoticeIsWrittenFromAnAreaOfItsOwn) {
    // What a menu dialog left in the device request area.
    holvet_extension = true;
    // None of these values may turn up in the notice, which names the Printer and has no such
    // attributes.
    Opi_Device_Request.OutDeviceTarget = "CashierDisplay";
    Opi_Device_Request.ExtPrintType = "3";
    Opi_Device_Request.ExtApprovalCode = "A1";
    Opi_Device_Request.Immediate = "false";
    char out[Opi_Out_Size];
    const int n = Interrupt_Receipt_Write(out, sizeof out);
    EXPECT_WELL_FORMED(out, n);
    EXPECT_EQ(std::string(out), Notice_Request);
    // The dialog's area is as it was.
    EXPECT_TRUE(Opi_Device_Request.OutDeviceTarget == "CashierDisplay");
    EXPECT_TRUE(Opi_Device_Request.ExtApprovalCode == "A1");
    // Too small a buffer: refused whole.
    EXPECT_EQ(Interrupt_Receipt_Write(out, Notice_Request.size()), -1);
    // The size passed equals the text's length and leaves no room for the terminating zero. The
    // caller finds an empty string, not a cut document.
    EXPECT_STREQ(out, "");
}

TEST_F(Interrupt_Receipt, NothingWithThePosClosed) {
    Pos_Up();
    Plat_Fd_Close(pos_far);
    pos_far = -1;
    Channel_Close(&Pos_Main);
    EXPECT_EQ(Print_Interrupt_Receipt(), 0);
    EXPECT_EQ(Pos_Device_A, 0);
    EXPECT_FALSE(net_peer::Readable(listener, 50)) << "no connection may reach the device port";
}

TEST_F(Interrupt_Receipt, NothingWhenTheDevicePortRefuses) {
    Pos_Up();
    Plat_Fd_Close(listener);
    listener = -1;
    // Here the main connection is still open and only the device connection fails, unlike in the
    // test above.
    pos_device_port = net_peer::Closed_Port();
    EXPECT_EQ(Print_Interrupt_Receipt(), 0);
    EXPECT_EQ(Pos_Device_A, 0);
}

}  // namespace
