#pragma once
// The fixed dictionary between the OPI request types the POS sends and the
// transaction codes the terminal understands. Several rows share a code or a
// request type: every lookup takes the first matching row, so the order of
// the rows decides what a lookup finds. Keys are compared exactly
// (case-sensitive); an empty key finds nothing.
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

inline constexpr uint16_t Class_Card_Service = 1;  // answered with a CardServiceResponse
inline constexpr uint16_t Class_Service = 2;       // answered with a ServiceResponse

struct Request_Type_Entry {
    uint16_t Class;          // Class_Card_Service, Class_Service; 0 ends the table
    char TrnCode[5];         // field X of TRN_REQ/TRN_RES; empty when no terminal transaction
    char RequestType[32];    // the OPI RequestType
    char Description[61];    // the code's text in terminal-side log lines
};

// The table of this program, ended by a row of zeros, and its row count
// (53; 43 in the legacy program).
extern const Request_Type_Entry* const Request_Type_Table;
extern const size_t Request_Type_Count;

// Lookups by terminal code: the row's class (0 when not found), request type
// and description (empty texts when not found). The texts are the table's.
uint16_t Class_By_Trn_Code(const char* code);
const char* Request_Type_By_Trn_Code(const char* code);
const char* Description_By_Trn_Code(const char* code);

// Lookups by request type. Trn_Code_By_Request_Type copies the row's code
// into out (capacity cap) and returns its class; 0 and out unchanged when not
// found.
uint16_t Trn_Code_By_Request_Type(const char* request_type, char* out, size_t cap);
template <size_t N>
uint16_t Trn_Code_By_Request_Type(const char* request_type, Text<N>& out) {
    return Trn_Code_By_Request_Type(request_type, out.s, N);
}
uint16_t Class_By_Request_Type(const char* request_type);
