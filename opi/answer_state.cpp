#include "opi/answer_state.h"

bool Pos_Request_Open = false;
Text<63> Request_Root_Name;
bool Menu_Has_Enter = false;
bool Menu_Yes_No = false;

void Answer_State_Reset() {
    Pos_Request_Open = false;
    Request_Root_Name.clear();
    Menu_Has_Enter = false;
    Menu_Yes_No = false;
}
