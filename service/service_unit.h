#pragma once
// The systemd unit "zanther.service" that "/i" writes: how the program is
// started and restarted, and the sandbox it runs in. The service runs as root
// without capabilities: it reads the whole file system but writes only the
// program folder and the directories the configuration names beside it (log
// and copy directories), opens only serial devices, speaks only IPv4 and unix
// sockets, and makes only the system calls of an ordinary system service.
// The directories, the listening ports and a serial terminal's port are read
// from "zanther.cfg" when the unit is written; a later change takes "/u" and
// "/i" again.
#include <cstdint>

// Writes the unit for the program at program_path, whose files lie in the
// program folder (Plat_Module_Dir), into unit_path. A path
// that systemd would not read back as it stands (a quote, a backslash, a
// control character, a "." or ".." part it cannot resolve) refuses the whole
// unit: nothing is written and SERVICE_BAD_NAME is returned. Otherwise
// SERVICE_OK, or the error of the write.
uint32_t Service_Unit_Write(const char* program_path, const char* unit_path);
