#pragma once
// The two far ends of a device dialog: a scripted terminal on a
// pseudo-terminal (the program's Eft_Com and Eft_Link on the slave side) and
// a POS on loopback that plays the device channel (the program connects to
// its listener) and holds the other end of the POS main connection. The test
// moves the POS side step by step: it opens the main connection, raises or
// drops the device listener and accepts each device connection itself (for
// the ready-made scene with a terminal that ACKs from a queue, see
// dialog_queued_ack_fixture.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace dialog_stepwise_fixture {

// The ACK frame the terminal receives.
extern const std::string& Ack_Frame;

// The data of an EVENT_REQ: ESC e, the kind, then each sub-field as FS,
// letter, value. An empty kind leaves field e out.
std::string Event_Data(const std::string& kind, const std::vector<std::string>& sub_fields);
// Runs Event_Req_Dispatch on an EVENT_REQ with this data.
int Dispatch_Event(const std::string& data);

// How many times a frame occurs in a byte string.
size_t Count_Frames(const std::string& wire, const std::string& frame);

class Dialog_Stepwise_Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The POS main connection: open (the program holds one end).
    void Open_Pos_Main();
    // The device channel listener of the POS: up (listening) or down (a port
    // where nothing listens).
    void Pos_Device_Up();
    void Pos_Device_Down();
    // Accepts the program's device connection (waits up to ms); true when one
    // came. Each accept replaces the one held before.
    bool Pos_Accept(int ms = 500);
    // A device connection is waiting on the listener.
    bool Pos_Connect_Waiting(int ms = 50);
    // The next OPI frame on the accepted device connection: its XML, empty
    // when none came within ms.
    std::string Pos_Read_Xml(int ms = 500);
    // What the terminal received since the last call.
    std::string Terminal_Read(int ms = 30);
    size_t Terminal_Acks(int ms = 30) { return Count_Frames(Terminal_Read(ms), Ack_Frame); }

    std::unique_ptr<Fake_Clock> clock;
    Pty_Pair terminal;
    int pos_listen_fd = -1;
    int pos_device_fd = -1;
    int pos_main_fd = -1;
    uint16_t pos_port = 0;

private:
    std::string pos_pending;
};

}  // namespace dialog_stepwise_fixture
