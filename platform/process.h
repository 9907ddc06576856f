#pragma once
#include <cstdint>

// Process-wide set-up done once at program start: SIGPIPE is ignored (a peer
// that closes its socket must give a write error, not end the service), and
// so is SIGXFSZ (a write that crosses a file-size limit, `ulimit -f` or a
// unit's LimitFSIZE=, must fail with EFBIG as on a full disk, not end the
// program in the middle of a payment).
void Plat_Process_Init();

// A random value drawn once per process (the first call) and the same on
// every later call: never 0. It salts the XML parser's hash tables against
// flooding, without a draw of randomness for every parser reset.
uint64_t Plat_Process_Salt();
