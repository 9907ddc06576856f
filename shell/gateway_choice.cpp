#include "shell/gateway_choice.h"

int Pmg_Server_Index;
