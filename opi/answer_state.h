#pragma once
// What the OPI writers need to know of the request being answered. The engine
// sets these as requests come and go, and the legacy menu writer marks the
// kind of menu it wrote. They live here, with the codec that reads them,
// so that the codec needs nothing from the engine above it.
#include "platform/text.h"

// Root element name of the request being answered ("CardServiceRequest",
// "ServiceRequest"); chooses the answer's root when its RequestType is empty.
extern Text<63> Request_Root_Name;
// Menu dialog: the menu offers an Enter key / it is a yes-no question.
extern bool Menu_Has_Enter;
extern bool Menu_Yes_No;

// Back to the start-up state (tests).
void Answer_State_Reset();
