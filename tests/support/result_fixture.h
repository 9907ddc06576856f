#pragma once
// A bench for the result side: a scripted terminal on a pseudo-terminal (the
// program's end is Eft_Com and Eft_Link), a loopback POS main connection
// (the test holds the POS's end), a request in the record as the request
// side leaves it, and TRN_RES messages handed to TrnRes.
//
// Until the request side lands, the result side's calls out of its own
// subsystem go through Result_Io (engine/results.h): the bench puts in a
// framing sender that writes the 4-byte length and the XML in one write on
// the channel (what the POS reads), a close rule that counts its calls, and a
// request sender that counts its calls and returns what the test sets.
#include <cstdint>
#include <string>

#include "tests/support/pty_pair.h"

class Result_Bench {
public:
    Result_Bench();
    ~Result_Bench();
    Result_Bench(const Result_Bench&) = delete;
    Result_Bench& operator=(const Result_Bench&) = delete;

    // The terminal on the pseudo-terminal; the POS on loopback.
    void Open_Terminal();
    void Open_Pos();
    // The POS's end goes away: the program's Pos_Main is closed as the main
    // loop closes it.
    void Lose_Pos();
    // A new POS connection takes Pos_Main.
    void Reconnect_Pos();

    // A payment request as accepted and sent on (Waiting_Request.waiting,
    // Trn_Pending and Trn_Active set, its terminal transaction open).
    void Request(const char* request_type, const char* total_amount);
    // The request's transaction went out with the code that this result
    // answers (for tables of results of every kind).
    void Sent_For(const std::string& result);
    // A pre-request went out ahead of the request (Pre_Request_Pending set,
    // its terminal transaction open).
    void Pre_Request_Sent();
    // The usual start: terminal and POS open, a CardPayment of 12.50 sent on.
    void Open_Card_Payment();

    // ESC, letter, value.
    static std::string F(char letter, const std::string& value);
    // FS / GS, letter, value.
    static std::string Sub(char letter, const std::string& value);
    static std::string Grp(char letter, const std::string& value);
    // A whole frame on the wire.
    static std::string Frame(uint8_t type, const std::string& data);
    static std::string Ack_Frame();

    // Hands a TRN_RES with this data to TrnRes; its result.
    int Result(const std::string& data);
    // Bytes the terminal received within ms.
    std::string Terminal_Read(int ms = 100);
    // The terminal answers the next frame with an ACK (written ahead).
    void Terminal_Will_Ack();
    // The next OPI document on the POS's end ("" when none within ms).
    std::string Pos_Read(int ms = 200);
    // True when nothing at all arrives on the POS's end within ms.
    bool Pos_Silent(int ms = 50);

    Pty_Pair pty;
    int pos_fd = -1;
    static int Close_Rule_Calls;
    static int To_Trn_Req_Calls;
    static int To_Trn_Req_Result;
};
