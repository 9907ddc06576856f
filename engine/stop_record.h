#pragma once
// What a stop of the service, or the automatic restart (which waits only for
// the POS to go), leaves behind for the shop: a terminal transaction still
// open when the program stops gets no result, and the POS no answer, yet the
// terminal may have charged the card. The stop names it from the terminal
// transaction's own record, whatever request the message areas hold by then.

// The program stops: a terminal transaction still open is logged and written
// to the error file (request type, RequestID, amount, time, "stopped before
// its result"); an automatic reversal still awaited names the transaction it
// was to reverse; a pre-request is named as such, with the request it went
// ahead of as not sent (nothing of it can stand). Nothing when none is open.
// Writes no frame and waits for nothing.
void Open_Transaction_Stopped();
