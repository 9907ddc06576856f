#pragma once
// Shared ground of the main-loop tests: a fake clock, the log captured (the
// log file path points nowhere, so the pass's log check never takes the
// stream away), loopback listeners and peers, and whole passes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

class Service_Test : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // One whole pass of the main loop.
    void Pass();
    // The log so far.
    std::string Log() { return log->Text(); }
    // The time-out line of a timer in the variant's form.
    static std::string Timeout_Line(const char* tag, const char* name, int seconds);
    // A line written through Channel_Log in the variant's order ("EFT --").
    static std::string Tagged(const char* tag, const char* marker, const std::string& rest);

    // A channel role held by the near end of a fresh loopback connection;
    // the far end is returned (closed at the end of the test).
    int Role(Channel* var, bool comm = false);
    // A listener on 127.0.0.1 with an ephemeral port for the role.
    uint16_t Listener(Channel* var);
    // A client connection to the port of a Listener, returned once it waits
    // in the listener's queue (closed at the end of the test).
    int Connect(uint16_t port, const char* source = nullptr);
    // True when the far end sees the connection closed within ms.
    static bool Closed_Far(int fd, int ms = 500);
    // The serial terminal on a pseudo-terminal: Eft_Com and Eft_Link.
    void Serial_Terminal();

    Fake_Clock clock;
    Pty_Pair pty;
    std::optional<Log_Capture> log;
    std::vector<int> peers;
    std::vector<int> listeners;  // the sockets of Listener, owned by their channels
};
