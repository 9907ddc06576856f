#pragma once
// Helpers shared by the steps that handle a terminal result: the one log line
// of the result, built in Log_Line_Buf while the result is read (only when
// the terminal side's one-line summaries are on), and the acknowledgement.

// A terminal result code 0 to 10 is success.
inline bool Rc_Success(int rc) { return rc >= 0 && rc <= 10; }

// Begins the line with the stamp, "EFT" and "->" in the program's order.
void Result_Line_Begin();
// Appends to the line (nothing without the one-line summaries).
void Result_Line_Add(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the line with " (%d)\n" (the terminal link's number) and writes it.
void Result_Line_End();
// Acknowledges the result on the terminal link.
void Result_Ack();
// An approved result that no POS received, or whose reversal could not be
// sent: the payment stands and nobody was told, so the error file gets one
// line for the result (the first reason given wins), with its request type,
// amount, STAN and time from Opi_Response. Nothing for a result that is not
// "Success" there (declined, or answered "Failure" because its reversal went
// out). True when the line was written now; in_file, when given, tells
// whether the error file took it (else it went to standard error).
bool Unreceived_Result_Record(const char* why, bool* in_file = nullptr);
