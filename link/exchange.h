#pragma once
// Moving Dravik messages over a channel: MsgWrite sends one frame and never
// waits, MsgRead reads and checks one frame, MsgSend sends a frame, waits for
// the peer's answer and sends it again, up to three times. They serve the
// terminal link (Eft_Link) and the gateway connection (Pmg_Link, which may run
// under TLS), and keep the main loop's timers up to date as frames pass.
#include <cstdint>

#include "link/frame.h"

// Bytes written (length + 6), or -1: closed channel, a length above the
// limit, or a failed write.
int MsgWrite(int* channel_var, const Dravik_Msg& msg);

// Reads one frame into out. first_timeout_ms waits for the first byte; 0 or
// less means timeout_rw_com on the serial port, timeout_rw_lan elsewhere.
// Returns the record length (data length + 4) for a good frame; 0 when the
// first byte or the type and length did not arrive in time (or the peer
// closed); -1 for a read error at those steps or a first byte that is not STX;
// for a frame that fails later -1 when its type is ACK, NAK or KEEPALIVE,
// else -2 (the caller answers -2 with a NAK).
int MsgRead(int* channel_var, Dravik_Msg* out, int first_timeout_ms);

// What MsgSend's answer was. Every positive value means the peer answered;
// the names never alias a byte count or a frame type.
enum Msg_Send_Result : int {
    SEND_WRITE_FAILED = -1,  // the frame could not be written
    SEND_NO_ANSWER = 0,      // silence after the tries, plain NAKs, a bad or
                             // unexpected answer, or a closed channel
    SEND_ACKED = 1,          // an ACK, or a NAK with data (passed on across
                             // the relay where the rule says so)
    SEND_GOT_KEEPALIVE,      // these three came instead of the ACK and wait
    SEND_GOT_EVENT_REQ,      // in the one-frame slot for the main loop: the
    SEND_GOT_TRN_RES,        // caller must not handle them itself
    SEND_GOT_DISCONNECT,     // the terminal ended the host exchange: ACKed,
                             // passed on to an open gateway, which is closed;
                             // or, with frames held before it, held behind
                             // them for the main loop, which relays them first
    SEND_GOT_CAN,            // the terminal refused the frame with a CAN: the
                             // frame is not sent again, and the CAN is held
                             // in its turn for the main loop, which handles
                             // the refusal before its next wait
};

// Sends msg and waits for the answer (timeout_resp per try from the send,
// however many crossing frames arrive meanwhile), up to three sends; a
// TRN_REQ is not sent again after silence.
Msg_Send_Result MsgSend(int* channel_var, const Dravik_Msg& msg);

// Reads the terminal's answer to a frame just sent, for wait_ms from now (0
// or less: the channel's read time-out). A frame that ends the wait is read
// into out: an ACK or NAK, a TRN_RES, EVENT_REQ or KEEPALIVE in its place,
// the terminal's CAN (its refusal), or a DISCONNECT. Every other frame crossed the one sent on the line (the
// terminal's host traffic, whatever its type): it is held for the main loop
// in arrival order and the read goes on. A frame from the gateway always ends
// the wait. The MsgRead result of the last frame read, 0 when the time ran
// out.
int Msg_Read_Answer(int* channel_var, Dravik_Msg* out, int wait_ms);

// A TRN_RES, EVENT_REQ or KEEPALIVE that arrived while MsgSend waited for an
// ACK is not lost: it is kept in a one-frame slot, with the channel variable
// it came on, until the main loop takes it and hands it to the dispatcher
// before its next wait. Of two arriving before one is taken, a TRN_RES wins
// over an EVENT_REQ and both over a KEEPALIVE, otherwise the first stays; the
// one given up is logged.
//
// Every other frame of the terminal that comes before its answer (its host
// traffic of any type, which crossed the frame sent on the line, and a
// DISCONNECT behind such frames) is held apart, in arrival order, up to
// Host_Hold_Max of them; MsgSend reads on for the answer until its time-out,
// and the main loop hands each held frame to the dispatcher once after the
// exchange. One more is refused to the terminal with a NAK and logged.
inline constexpr int Host_Hold_Max = 4;

// The earliest frame held (slot or host requests, by arrival) into out (the
// main loop's message record), and the channel variable it came on; false
// when none waits.
bool Pending_Frame_Take(Dravik_Msg* out, int** channel_var);
// The slot's frame alone: what a sender that got SEND_GOT_TRN_RES,
// SEND_GOT_EVENT_REQ or SEND_GOT_KEEPALIVE looks at in place of its answer.
bool Pending_Answer_Take(Dravik_Msg* out, int** channel_var);
bool Pending_Frame_Waiting();
// Holds a frame by the rules above (also a frame that a file transfer or the
// last-message query read instead of its answer).
void Pending_Frame_Keep(int* channel_var, const Dravik_Msg& msg);

// The last MsgRead got no byte at all: the peer was silent or had closed.
extern bool Msg_Read_Nothing;
// A TRN_REQ went to the terminal and neither ACK nor NAK has come for it yet.
// Set by MsgWrite, cleared by the ACK or NAK that MsgSend or the dispatcher
// takes.
extern bool Trn_Req_Unanswered;

// The reader is out of step with the frames: a further non-STX first byte is
// not logged again until a good STX comes.
extern uint8_t Stx_Error_Logged;

// Reads and writes of Pmg_Link under pmg_tls go through these (the TLS
// client's Tls_Read and Tls_Write; tests put in their own). read returns 1
// with *count bytes, which may be fewer than asked (0 when nothing came in its
// wait), or 0 on a TLS error; write returns the bytes written or 0.
struct Link_Tls_Io {
    int (*read)(void* buffer, int size, int* count);
    int (*write)(const void* data, int length, int* count);
};
extern Link_Tls_Io Link_Tls;

// Back to the start-up state (tests).
void Exchange_Reset();
