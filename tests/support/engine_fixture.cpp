/*
 * Converts between documents or terminal data and their wire frames, and exchanges those frames
 * with the program over a socket and a pseudo-terminal. OPI frames carry a four-byte length, high
 * byte first, and then the XML; Dravik frames carry a two-byte length, low byte first, between STX
 * and a closing CRC and ETX. Pos_Peer reads exactly one frame from its socket at a time, while
 * Scripted_Terminal keeps surplus bytes in pending for the next read.
 */
#include "tests/support/engine_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "link/frame.h"
#include "platform/net.h"
#include "tests/channels/net_peer.h"

std::string Trn_Text_Readable(const std::string& data) {
    std::string out;
    // Unsigned, because a signed byte of 0x80 or more would be negative and fall into the branch
    // below 0x20. The bytes 1B 65 02 come out as "|e<02>".
    for (unsigned char c : data) {
        if (c == 0x1B) out += '|';
        else if (c == 0x1C) out += '.';
        else if (c == 0x1D) out += '~';
        else if (c < 0x20) {
            char hex[8];
            snprintf(hex, sizeof hex, "<%02x>", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string Opi_Frame_Of(const std::string& xml) {
    // The length counts the XML alone, not the prefix: 258 bytes give 00 00 01 02.
    uint32_t n = static_cast<uint32_t>(xml.size());
    std::string out;
    out += static_cast<char>((n >> 24) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    return out + xml;
}

namespace {

// The bytes begin with a whole OPI frame: its 4-byte length and that many bytes.
bool Opi_Frame_Whole(const std::string& bytes) {
    if (bytes.size() < 4) return false;
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])); };
    // More bytes than the frame needs also count as whole.
    return bytes.size() >= 4 + (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
}

}  // namespace

std::string Opi_Frame_Receive(int fd) {
    std::string bytes;
    for (int i = 0; i < 20 && !Opi_Frame_Whole(bytes); ++i) bytes += net_peer::Recv(fd, 100);
    EXPECT_TRUE(Opi_Frame_Whole(bytes)) << bytes;
    return bytes.size() > 4 ? bytes.substr(4) : "";
}

std::string Attr_Of(const std::string& doc, const std::string& name) {
    // The leading space and the =" make the name match in full, so "ID" is not found inside
    // "RequestID".
    const std::string key = " " + name + "=\"";
    size_t at = doc.find(key);
    if (at == std::string::npos) return "<none>";
    at += key.size();
    return doc.substr(at, doc.find('"', at) - at);
}

Pos_Peer::Pos_Peer(Channel* var) { far = net_peer::Open_Role(var); }

// Closes the far end only; the channel registered for the program's end is left as it is.
Pos_Peer::~Pos_Peer() {
    if (far >= 0) Plat_Fd_Close(far);
}

bool Pos_Peer::Send_Document(const std::string& xml) { return net_peer::Send(far, Opi_Frame_Of(xml)); }

bool Pos_Peer::Send_Bytes_One_By_One(const std::string& bytes) {
    for (char c : bytes)
        if (!net_peer::Send(far, std::string(1, c))) return false;
    return true;
}

// The timeout applies to each wait, not to the whole read, so data that trickles in can take
// longer in total. End of stream or an error gives false.
bool Pos_Peer::Read_Exact(char* out, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        if (!net_peer::Readable(far, timeout_ms)) return false;
        int r = Plat_Socket_Recv(far, out + got, static_cast<int>(n - got));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::string Pos_Peer::Read_Document(int timeout_ms) {
    unsigned char len[4];
    // Cleared first, so 0 remains when no prefix came, while a document cut short leaves the
    // length it announced.
    last_length = 0;
    if (!Read_Exact(reinterpret_cast<char*>(len), 4, timeout_ms)) return "";
    last_length = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    std::string xml(last_length, '\0');
    if (last_length > 0 && !Read_Exact(xml.data(), last_length, timeout_ms)) return "";
    return xml;
}

std::string Pos_Peer::Read_Raw(int timeout_ms) {
    std::string out;
    char buf[4096];
    while (net_peer::Readable(far, timeout_ms)) {
        int r = Plat_Socket_Recv(far, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
        // After the first data a quiet gap of 20 ms ends the read, so the full timeout is spent
        // only on waiting for the start.
        timeout_ms = 20;
    }
    return out;
}

bool Pos_Peer::Closed_By_Program(int timeout_ms) {
    if (!net_peer::Readable(far, timeout_ms)) return false;
    char c;
    // A socket at end of stream is readable too, and only the read tells it from data. If data is
    // waiting, one byte of it is consumed and the answer is false.
    return Plat_Socket_Recv(far, &c, 1) <= 0;
}

Scripted_Terminal::Scripted_Terminal() {
    // Each early return leaves channel at 0, which is what Ok reports as failure.
    if (!pty.Ok()) return;
    int fd = pty.Open_Raw_Slave();
    if (fd < 0) return;
    channel = Channel_Add_Handle(fd);
    Eft_Com = channel;
    Eft_Link = channel;
}

Scripted_Terminal::~Scripted_Terminal() {
    // The channel may already be free by now, and then it is not closed a second time.
    if (channel > 0 && Channel_Type_Of(channel) != CHANNEL_FREE) Channel_Close(&Eft_Com);
}

// A timeout returns ok false with raw empty, and a partial frame stays in pending for the next
// call. A frame with a bad CRC or ETX is still consumed and returned with its type and data, but
// with ok false.
Scripted_Terminal::Frame Scripted_Terminal::Read_Frame(int timeout_ms) {
    Frame f{false, 0, "", ""};
    while (true) {
        if (pending.size() >= 4 && static_cast<uint8_t>(pending[0]) == Dravik_STX) {
            size_t len = static_cast<uint8_t>(pending[2]) | (static_cast<size_t>(static_cast<uint8_t>(pending[3])) << 8);
            size_t whole = len + Dravik_Frame_Overhead;
            if (pending.size() >= whole) {
                f.raw = pending.substr(0, whole);
                pending.erase(0, whole);
                f.type = static_cast<uint8_t>(f.raw[1]);
                f.data = f.raw.substr(4, len);
                uint8_t crc = Crc8(reinterpret_cast<const uint8_t*>(f.raw.data()) + 1, len + 3);
                f.ok = static_cast<uint8_t>(f.raw[whole - 2]) == crc &&
                       static_cast<uint8_t>(f.raw[whole - 1]) == Dravik_ETX;
                return f;
            }
        } else if (!pending.empty() && static_cast<uint8_t>(pending[0]) != Dravik_STX) {
            // Without STX in front there is no length to trust, so everything buffered is handed
            // back as raw.
            f.raw = pending;
            pending.clear();
            return f;
        }
        std::string more = pty.Receive(timeout_ms);
        if (more.empty()) return f;
        pending += more;
    }
}

std::string Scripted_Terminal::Frame_Bytes(uint8_t type, const std::string& data) {
    std::string body;
    body += static_cast<char>(type);
    body += static_cast<char>(data.size() & 0xFF);
    body += static_cast<char>((data.size() >> 8) & 0xFF);
    body += data;
    // Taken before STX is put in front, so it covers type, length and data, the same len + 3 bytes
    // that Read_Frame checks. Three data bytes make a frame of nine, with the CRC at index 7 and
    // ETX at 8.
    uint8_t crc = Crc8(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    return std::string(1, static_cast<char>(Dravik_STX)) + body + static_cast<char>(crc) +
           static_cast<char>(Dravik_ETX);
}

void Scripted_Terminal::Send_Frame(uint8_t type, const std::string& data) { pty.Send(Frame_Bytes(type, data)); }

void Scripted_Terminal::Send_Ack() { Send_Frame(DRAVIK_ACK, ""); }
