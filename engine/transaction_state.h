#pragma once
// The part of the engine's transaction and dialog state that the OPI writers
// read and write. The engine owns these values and sets and clears them as
// requests come and go; the response writer clears Pos_Request_Open once the
// answer is written, and the legacy menu writer marks the kind of menu it
// wrote.
#include "shell/text.h"

// A POS request has been accepted and is waiting for its answer.
extern bool Pos_Request_Open;
// Root element name of the request being answered ("CardServiceRequest",
// "ServiceRequest"); chooses the answer's root when its RequestType is empty.
extern Text<63> Request_Root_Name;
// Menu dialog: the menu offers an Enter key / it is a yes-no question.
extern bool Menu_Has_Enter;
extern bool Menu_Yes_No;

// Back to the start-up state (tests).
void Transaction_State_Reset();
