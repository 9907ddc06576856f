#pragma once
// Fixtures for engine tests: the POS side of a real loopback main connection
// (OPI frames in and out) and a scripted terminal on a pseudo-terminal
// (Dravik frames in and out). Both drive the program through its channel
// variables, as the main loop would.
#include <cstdint>
#include <string>

#include "channels/channels.h"
#include "tests/support/pty_pair.h"

// Writes Dravik control bytes readably: ESC '|', FS '.', GS '~'; other bytes
// below 0x20 as "<xx>".
std::string Trn_Text_Readable(const std::string& data);

// The POS: a loopback connection whose near end is registered as the given
// channel role (Pos_Main by default); the test holds the far end.
class Pos_Peer {
public:
    explicit Pos_Peer(Channel* var = &Pos_Main);
    ~Pos_Peer();
    Pos_Peer(const Pos_Peer&) = delete;
    Pos_Peer& operator=(const Pos_Peer&) = delete;

    // The whole OPI frame (length prefix and XML) in one write.
    bool Send_Document(const std::string& xml);
    // Raw bytes, one write per byte.
    bool Send_Bytes_One_By_One(const std::string& bytes);
    // Reads one OPI frame within timeout_ms and returns its XML; an empty
    // text when none came whole. The length prefix read is kept.
    std::string Read_Document(int timeout_ms = 1000);
    uint32_t Last_Length() const { return last_length; }
    // Everything that arrives within timeout_ms.
    std::string Read_Raw(int timeout_ms);
    // True when the program closed its end (reads give end of stream).
    bool Closed_By_Program(int timeout_ms = 500);
    int Fd() const { return far; }

private:
    bool Read_Exact(char* out, size_t n, int timeout_ms);
    int far = -1;
    uint32_t last_length = 0;
};

// A whole OPI frame for a document.
std::string Opi_Frame_Of(const std::string& xml);
// The document of the next OPI frame that comes whole on the socket within
// about two seconds (a test failure and "" when none does).
std::string Opi_Frame_Receive(int fd);
// The value of the first attribute of that name in a document, "<none>" when
// it has none.
std::string Attr_Of(const std::string& doc, const std::string& name);

// The terminal on a pseudo-terminal: the slave side is registered as Eft_Com
// and Eft_Link, the test reads and writes the master side.
class Scripted_Terminal {
public:
    Scripted_Terminal();
    ~Scripted_Terminal();
    Scripted_Terminal(const Scripted_Terminal&) = delete;
    Scripted_Terminal& operator=(const Scripted_Terminal&) = delete;

    bool Ok() const { return channel > 0; }
    struct Frame {
        bool ok;           // a whole frame with good STX, CRC and ETX
        uint8_t type;
        std::string data;
        std::string raw;   // the frame as read, STX to ETX
    };
    // Reads one frame within timeout_ms.
    Frame Read_Frame(int timeout_ms = 1000);
    // Everything that arrives within timeout_ms.
    std::string Read_Raw(int timeout_ms) { return pty.Receive(timeout_ms); }
    // Sends a frame of the given type and data, as the terminal does.
    void Send_Frame(uint8_t type, const std::string& data);
    void Send_Ack();
    // The whole wire form of a frame.
    static std::string Frame_Bytes(uint8_t type, const std::string& data);

private:
    Pty_Pair pty;
    Channel channel = 0;
    std::string pending;
};
