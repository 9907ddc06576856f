/*
 * Registers the slave side as the terminal port, builds frames through the program's own message
 * builder, and answers a waiting program from a second thread.
 */
#include "tests/support/terminal_line.h"

#include <thread>

#include "channels/channels.h"
#include "link/frame.h"

bool Attach_Terminal_Port(const Pty_Pair& pty) {
    if (!pty.Ok()) return false;
    const int port = pty.Open_Raw_Slave();
    if (port < 0) return false;
    Eft_Com = Channel_Add_Handle(port);
    Eft_Link = Eft_Com;
    return Eft_Com > 0;
}

std::string Frame_Bytes_Of(uint8_t type, const std::string& data) {
    static Dravik_Msg msg;
    Msg_Build_Bytes(&msg, type, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::string frame(1, static_cast<char>(Dravik_STX));
    // raw holds type, two length bytes, data and check, hence size + 4.
    frame.append(reinterpret_cast<const char*>(msg.raw), data.size() + 4);
    frame.push_back(static_cast<char>(Dravik_ETX));
    return frame;
}

// The explicit 6 is needed because the literal contains zero bytes, which would end it after two.
const std::string Ack_Frame_Bytes("\x02\x06\x00\x00\xD1\x03", 6);

std::string Acked_During(Pty_Pair& pty, const std::function<void()>& pass) {
    std::string got;
    // Waits for an ETX byte for up to 100 rounds of 50 ms, about 5 seconds, then sends the ACK in
    // either case. got may be read only after the join.
    std::thread terminal([&] {
        for (int i = 0; i < 100 && got.find('\x03') == std::string::npos; ++i) got += pty.Receive(50);
        pty.Send(Ack_Frame_Bytes);
    });
    pass();
    terminal.join();
    return got;
}
