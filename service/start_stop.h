#pragma once
// Bringing the channels up after the configuration has been read, and
// closing every one of them in a fixed order. Both open or close only what is
// not yet open or still open, so either may run more than once (the main
// loop stops and starts again around a failed automatic restart).

// The start line, the socket layer, the POS listener, the terminal's port by
// its kind, and the check of the gateway server list.
void Zanther_Start();
// Closes every channel (gateway, device channel, POS connection and listener,
// terminal client, accepted terminal connection, terminal listener, serial
// port) and stops the socket layer. Every channel variable is 0 afterwards,
// Eft_Link included. Always 1.
int Zanther_Stop();

// The main loop's try again at a listener the start wanted but could not
// open (a port another program held): every com_restart seconds (60 when
// below 1) after the failed try, each try logging its own line. Nothing
// after a stop, until the next start.
void Listener_Retry_Step();

// Back to the start-up state (tests).
void Start_Stop_Reset();
