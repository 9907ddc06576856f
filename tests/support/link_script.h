#pragma once
// The terminal link's test peers: a scripted terminal on a pseudo-terminal
// (the program's side is Eft_Com and Eft_Link), a loopback gateway that
// Pmg_Open connects to, frame builders, and engine hooks that record the
// hand-offs instead of running the engine.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tests/support/terminal_line.h"

namespace link_script {

using Bytes = std::vector<uint8_t>;

// A whole frame on the wire.
Bytes Frame_Of(uint8_t type, const Bytes& data);
Bytes Frame_Of(uint8_t type, const std::string& data);
Bytes Cat(std::initializer_list<Bytes> parts);
// Splits bytes into frames by their lengths.
std::vector<Bytes> Frames_In(const Bytes& wire);
std::string Hex(const Bytes& bytes);

extern const Bytes Ack_Frame;
extern const Bytes Nak_Frame;
extern const Bytes Can_Frame;
extern const Bytes Nak01_Frame;

// The far end of a line: the test reads what the program wrote and writes
// what the peer sends.
struct Far_End {
    int fd = -1;
    void Send(const Bytes& bytes) const;
    // Everything that arrived within wait_ms (and whatever follows at once).
    Bytes Take(int wait_ms = 30) const;
    void Close();
    ~Far_End() { Close(); }
};

// The terminal on a pseudo-terminal: Eft_Com = Eft_Link = its port.
bool Open_Terminal(Far_End* terminal);
// The terminal's port as a socket instead (a LAN or CLIENT terminal).
bool Open_Socket_Terminal(Far_End* terminal);

// A gateway server listening on loopback, configured as the only server
// (pmg_addr_0, or remoteIP_0 in the legacy program). Accept() takes the
// connection Pmg_Open made.
struct Gateway_Server {
    int listen_fd = -1;
    uint16_t port = 0;
    Far_End link;
    bool Start();
    bool Accept();
    ~Gateway_Server();
};
// Configures one gateway server on loopback at port.
void Configure_Gateway(uint16_t port);
// Configures a gateway server that nothing listens on.
void Unreachable_Gateway();

// Hooks that record what the dispatcher hands to the engine.
struct Engine_Calls {
    std::vector<uint8_t> trn_res;    // type of each frame passed (always TRN_RES)
    std::vector<uint8_t> event_req;
    std::vector<std::string> failures;  // ResponseCode given, "(keep)" for none
    std::vector<std::string> displays;
    int event_result = 7;
};
extern Engine_Calls Calls;
void Record_Engine_Calls();

// The start of every scripted link test: all reset, networking up, short
// link timeouts, brief frame logging, engine hand-offs recorded. False when
// networking does not start.
bool Start_Scripted_Link();

}  // namespace link_script
