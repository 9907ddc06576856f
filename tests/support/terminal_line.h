#pragma once
// The terminal's line as tests see it: the slave side of a pseudo-terminal
// registered as the program's terminal port, whole frames as the terminal
// puts them on the wire.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/pty_pair.h"

// Opens the slave side of pty raw and registers it as the terminal's port:
// Eft_Com, used as Eft_Link. False when any step fails.
bool Attach_Terminal_Port(const Pty_Pair& pty);

// A whole frame (STX, type, length, data, check, ETX) as the program builds it.
std::string Frame_Bytes_Of(uint8_t type, const std::string& data);

// The bare ACK frame.
extern const std::string Ack_Frame_Bytes;

// Runs `pass`, in which the program sends a frame and waits for its ACK: the
// terminal acknowledges the frame once it has come, as a terminal does.
// What the terminal got.
std::string Acked_During(Pty_Pair& pty, const std::function<void()>& pass);
