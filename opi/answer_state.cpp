/*
 * Defines the shared answer state and restores its start-up values.
 */
#include "opi/answer_state.h"

Text<63> Request_Root_Name;
bool Menu_Has_Enter = false;
bool Menu_Yes_No = false;

void Answer_State_Reset() {
    Request_Root_Name.clear();
    Menu_Has_Enter = false;
    Menu_Yes_No = false;
}
