#pragma once
// The terminal's serial port (port kind COM) and USB serial port (port kind
// USB): opening and configuring it as a COMM channel, closing and purging it,
// its modem status, and the look-up of a USB terminal's port in sysfs that
// opens it when it shows up, reopens it under a new name and drops it when it
// is gone. Reading and writing go through the channel I/O (channels.h).
#include <cstdint>

#include "channels/channels.h"
#include "platform/text.h"

// ---- USB look-up state ----
// The device path of the USB port in use (such as "/dev/ttyACM0"), empty
// when none.
extern Path_Text Usb_Port_Name;
// -1 nothing known yet, 1 the last look-up found the terminal, 0 it did not.
extern int16_t Usb_Port_Seen;
// The port in use came from the CDC-ACM driver's device list.
extern bool Usb_Via_Enum;

// Stamps of the last USB look-up and of the last COM reopen attempt (monotonic
// seconds; 0 = never).
extern int64_t t_UsbCheck;
extern int64_t t_ComReopen;

// The device path of a configured port name: a path as given, wherever it
// lies (a link to the device too), "COMn" as the n-th standard serial port
// ("ttyS" n-1). False when the name is neither (or the path does not fit).
bool Com_Port_Path(const char* name, Path_Text& path);

// Opens and configures the port into *var. The channel, or 0. Writes one log
// line whatever the log levels are.
Channel Com_Open(Channel* var, const char* name);
// Closes the port of *var; when Eft_Link is no longer open Eft_Com is cleared
// too. Always 1.
int Com_Close(Channel* var);
// Drops both queues of the port, only when *var holds Eft_Com's channel.
void Com_Purge(Channel* var);
// Modem status bits (CTS 0x10, DSR 0x20, ring 0x40, carrier 0x80), 0 on
// failure (logged).
uint32_t Com_Modem_Status(Channel ch);
// Looks the USB terminal up and opens, reopens or closes its port. The
// channel of the open port, 0 when none (the older program: -1 when its
// driver is missing).
Channel Usb_Serial_Find(Channel* var);

// The main loop's upkeep of the terminal port, one call each per pass, in
// this order: the periodic USB look-up (port kind USB) and the periodic
// reopen of a closed COM port (port kind COM). Both keep Eft_Link in step.
void Usb_Check_Step();
void Com_Reopen_Step();
// The seconds between two tries at a port that would not open: com_restart,
// 60 when that is below 1.
int64_t Com_Restart_Period();

// Back to the start-up state (tests).
void Serial_Reset();
