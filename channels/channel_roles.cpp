// The channel roles: one row per channel variable.
#include "channels/channels.h"
#include "shell/settings.h"

// clang-format off
const Channel_Role Channel_Roles[Channel_Role_Count] = {
    // var           tag    log              kinds                        address gateway tls    link   requests input                  closes_too
    {&Eft_Link,     "EFT", CHANNEL_LOG_EFT, ROLE_ACCEPTED | ROLE_CLIENT, true,   false,  false, true,  false,   INPUT_LINK_FRAME,      nullptr},
    {&Eft_Com,      "EFT", CHANNEL_LOG_EFT, 0,                           false,  false,  false, false, false,   INPUT_LINK_FRAME,      nullptr},
    {&Eft_Listen,   "EFT", CHANNEL_LOG_EFT, ROLE_LISTENER,               false,  false,  false, false, false,   INPUT_TERMINAL_ACCEPT, nullptr},
    {&Eft_Client,   "EFT", CHANNEL_LOG_EFT, ROLE_CLIENT,                 true,   false,  false, false, false,   INPUT_LINK_FRAME,      &Eft_Link},
    {&Pos_Device_A, "POS", CHANNEL_LOG_POS, ROLE_CLIENT,                 false,  false,  false, false, false,   INPUT_POS_MESSAGE,     nullptr},
    {&Pos_Main,     "POS", CHANNEL_LOG_POS, ROLE_ACCEPTED,               false,  false,  false, false, true,    INPUT_POS_MESSAGE,     nullptr},
    {&Pmg_Link,     "PMG", CHANNEL_LOG_EFT, ROLE_CLIENT,                 true,   true,   true,  false, false,   INPUT_LINK_FRAME,      nullptr},
    {&Pos_Listen,   "POS", CHANNEL_LOG_POS, ROLE_LISTENER,               false,  false,  false, false, false,   INPUT_POS_ACCEPT,      nullptr},
};
// clang-format on

namespace {

// What a variable without a role answers.
constexpr Channel_Role No_Role = {
    nullptr, "???", CHANNEL_LOG_EFT, 0, false, false, false, false, false, INPUT_LINK_FRAME, nullptr};

}  // namespace

// The match is on the variable's address, not on the number in it, so a variable that holds 0
// still finds its row, while a caller's own copy of a channel number finds none.
const Channel_Role* Channel_Role_Of_Var(const Channel* var) {
    for (const Channel_Role& role : Channel_Roles)
        if (role.var == var) return &role;
    return nullptr;
}

const Channel_Role& Channel_Var_Role(const Channel* var) {
    const Channel_Role* role = Channel_Role_Of_Var(var);
    // Both rows are constants that live as long as the program, so the reference stays good.
    // Channel_Close relies on the fallback to read gateway and closes_too without a null test.
    return role != nullptr ? *role : No_Role;
}

const Channel_Role* Channel_Role_Of(Channel ch) {
    // Closed variables hold 0, so without this test channel 0 would match the first closed one and
    // get its tag.
    if (!Channel_Valid(ch)) return nullptr;
    // With Eft_Link and Eft_Com both 3, channel 3 gives the Eft_Link row, which stands first.
    for (const Channel_Role& role : Channel_Roles)
        if (*role.var == ch) return &role;
    return nullptr;
}

bool Channel_Role_Logs(const Channel_Role& role) {
    // Level 0 already lets lines through and a negative one stops them. The gateway's row follows
    // Eft_Log_Level.
    return (role.log == CHANNEL_LOG_POS ? Pos_Log_Level : Eft_Log_Level) >= 0;
}
