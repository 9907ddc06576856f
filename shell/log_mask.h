#pragma once
// The log's bytes on their way to a file: every text the log shows passes the
// card masker (shell/card_mask.h) here, whatever wrote it.
#include <cstdio>

#include "shell/card_mask.h"

// Writes bytes to f masked. The end of a digit run that the next write may go
// on waits in state (a piece of a line, a cut of the XML trace).
void Masked_Write(FILE* f, Card_Mask_Stream& state, const char* bytes, size_t n);
// The text ended: what waits in state goes to f.
void Masked_End(FILE* f, Card_Mask_Stream& state);
