#pragma once
// The scene of the menu, print and customer dialogs: the test plays the
// terminal on a pseudo-terminal (Eft_Link on its slave side) and the POS
// twice, as the main connection (Pos_Main, loopback) and as the listener of
// the device channel (Pos_Peer_Ip:pos_device_port) that the dialogs connect
// to. Everything is open once SetUp ends, and the terminal answers the
// frames that wait for an ACK with the ACKs the test queued beforehand (for
// a POS side the test moves step by step, see dialog_stepwise_fixture.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

struct Terminal_Frame {
    uint8_t type;
    std::string data;
};

class Dialog_Queued_Ack_Fixture : public ::testing::Test {
public:
    // Builds the data of an EVENT_REQ: field e with the given value (kind
    // and sub-fields), then further fields as given.
    static std::string Event(const std::string& e, const std::string& more = "");

protected:
    void SetUp() override;
    void TearDown() override;

    // An ACK the terminal gives to the next frame that waits for one.
    void Queue_Ack(int count = 1);
    // Every frame the terminal received within ms.
    std::vector<Terminal_Frame> Terminal_Frames(int ms = 150);
    // The data of the EVENT_RES frames among them.
    std::vector<std::string> Event_Res(int ms = 150);

    // The next device request that reached the POS (the XML of one OPI
    // frame), or "" when none came within ms.
    std::string Pos_Receive(int ms = 1000);
    // The POS's main connection goes away.
    void Pos_Main_Close();
    // Nobody listens on the device port any more.
    void Device_Listener_Close();

    Fake_Clock clock;
    Temp_Dir dir;
    Pty_Pair terminal;
    int pos_main_far = -1;
    int device_listener = -1;
    int device_far = -1;
};
