#pragma once
// What a stop of the service, or the automatic restart (which waits only for
// the POS to go), leaves behind for the shop: a terminal
// transaction still open when the program stops gets no result, and the POS
// no answer, yet the terminal may have charged the card. The request its
// TRN_REQ went out for is noted when it goes, so that the stop can name it
// whatever request the record's areas hold by then.

// A request's TRN_REQ went out: its request type, RequestID and amount, and
// the time, are noted from Opi_Request.
void Sent_Request_Note();

// The program stops or restarts itself: a terminal transaction still open is logged and written
// to the error file (request type, RequestID, amount, time, "stopped before
// its result"); an automatic reversal still awaited names the transaction it
// was to reverse. Nothing when none is open. Writes no frame and waits for
// nothing.
void Open_Transaction_Stopped();

// Back to the start-up state (tests).
void Stop_Record_Reset();
