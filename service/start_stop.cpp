#include "service/start_stop.h"

#include "engine/link_hooks.h"

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/error_text.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/version.h"
#include "shell/gateway_choice.h"

namespace {

constexpr int Pos_Listen_Timeout_Ms = 5000;
constexpr int Eft_Listen_Timeout_Ms = 1000;

// The listeners the last start opened or tried to open, and the time of the
// last try (monotonic seconds).
bool Pos_Listen_Wanted = false;
bool Eft_Listen_Wanted = false;
int64_t t_ListenRetry = 0;
// The failure to open the listener has been told on standard error; told
// again only after the listener was open once or the program was stopped.
bool Pos_Listen_Told = false;
bool Eft_Listen_Told = false;

void Start_Line() {
    Log_Printf("\n------ Start Zanther %s ------\n", Program_Version);
    Log_Line_Flush();
}

bool Start_Sockets() {
    if (Net_Start() > 0) return true;
    uint32_t code = Plat_Last_Error();
    if constexpr (Is_Legacy) {
        Log_Printf("%s SYS -- ERROR WSA: #%d - %s\n", Time_Stamp(), static_cast<int>(code), Error_Text(code));
        return true;  // the listeners are tried all the same
    }
    Log_Printf("%s SYS -- FATAL ERROR WSA: #%d - %s\n", Time_Stamp(), static_cast<int>(code), Error_Text(code));
    return false;
}

// A listener the start cannot open (a port another program holds) is tried
// again every com_restart seconds, each try logged; the first failure is
// also told where an operator looks when nothing answers on the port (the
// error file, standard error: the journal under systemd), as the log's own
// failures are.
void Listener_Open(Channel* var, uint16_t port, const int* timeout_ms, const char* side, bool& told) {
    if (Tcp_Listen(var, port, nullptr, timeout_ms) != 0) {
        told = false;
        return;
    }
    if (told) return;
    told = true;
    const uint32_t code = Plat_Last_Error();
    Log_Alert("ERROR LISTEN %s PORT %u #%lu - %s, TRIED AGAIN EVERY %lld SEC", side, static_cast<unsigned>(port),
              static_cast<unsigned long>(code), Error_Text(code), static_cast<long long>(Com_Restart_Period()));
}

void Start_Pos_Listener() {
    Pos_Listen_Wanted = true;
    if (Pos_Listen != 0) return;
    Listener_Open(&Pos_Listen, pos_main_port, &Pos_Listen_Timeout_Ms, "POS", Pos_Listen_Told);
}

void Start_Eft_Listener() {
    Eft_Listen_Wanted = true;
    if (Eft_Listen != 0) return;
    Listener_Open(&Eft_Listen, eft_ip_port, &Eft_Listen_Timeout_Ms, "EFT", Eft_Listen_Told);
}

void Start_Com_Port() {
    if (Eft_Com == 0 && Com_Open(&Eft_Com, eft_port.c_str()) > 0) Eft_Link = Eft_Com;
    if constexpr (Is_Legacy) {
        if (keep_alive > 0 && Eft_Link > 0) Timer_Start(t_KeepAlive);
    }
}

void Client_Warnings() {
    if (eft_ip_addr.empty()) Log_Printf("%s %s -- NOT SPECIFIED CLIENT IP ADDRESS\n", Time_Stamp(), "EFT");
    if (eft_ip_port == 0) Log_Printf("%s %s -- NOT SPECIFIED CLIENT IP PORT\n", Time_Stamp(), "EFT");
}

void Start_Terminal_Port() {
    if constexpr (Is_Legacy) {
        if (Eft_Port_Kind == PORT_COM) Start_Com_Port();
        if (eft_port == "LAN" && !Eft_Is_Client) Start_Eft_Listener();
        return;
    }
    switch (Eft_Port_Kind) {
        case PORT_COM: Start_Com_Port(); break;
        case PORT_LAN: Start_Eft_Listener(); break;
        case PORT_CLIENT: Client_Warnings(); break;
        case PORT_USB:   // the main loop's first USB look-up opens it
        case PORT_NONE:  // no configuration file was read, or eft_port names no port
            break;
    }
}

// Only the port kinds with a gateway relay check their server list.
void Check_Gateway_Servers() {
    if (Eft_Port_Kind != PORT_COM && Eft_Port_Kind != PORT_USB) return;
    int count = Pmg_Server_Count < Pmg_Server_Max ? Pmg_Server_Count : Pmg_Server_Max;
    for (int i = 0; i < count; ++i) {
        if (pmg_addr[i].empty())
            Log_Printf("%s %s -- ERROR IP ADDRESS #%d\n", Time_Stamp(), "PMG", i);
        else if (pmg_port[i] == 0)
            Log_Printf("%s %s -- ERROR IP PORT #%d\n", Time_Stamp(), "PMG", i);
    }
    if (count >= 2 && Pmg_Server_Index >= 0 && Pmg_Server_Index < count)
        Log_Printf("%s %s -- Set #%d IP=%s:%d\n", Time_Stamp(), "PMG", Pmg_Server_Index,
                   pmg_addr[Pmg_Server_Index].c_str(), static_cast<int>(pmg_port[Pmg_Server_Index]));
}

}  // namespace

void Zanther_Start() {
    // The terminal link hands results and events up to the engine.
    Engine_Install_Link_Hooks();
    Start_Line();
    if (!Start_Sockets()) return;
    Start_Pos_Listener();
    Start_Terminal_Port();
    t_ListenRetry = Plat_Mono_Seconds();
    if constexpr (Is_Legacy)
        Log_Flush();
    else
        Check_Gateway_Servers();
}

int Zanther_Stop() {
    if (Pmg_Link > 0) Pmg_Close();
    if (Pos_Device_A > 0) Tcp_Close_Client(&Pos_Device_A);
    if (Pos_Main > 0) Tcp_Close_Accepted(&Pos_Main, &Pos_Peer_Sockaddr);
    if (Pos_Listen > 0) Tcp_Close_Listen(&Pos_Listen);
    if (Eft_Client > 0) Tcp_Close_Client(&Eft_Client);
    if (Eft_Listen > 0 && Eft_Link > 0) Tcp_Close_Accepted(&Eft_Link, &Eft_Peer_Sockaddr);
    if (Eft_Listen > 0) Tcp_Close_Listen(&Eft_Listen);
    if (Eft_Com > 0) Com_Close(&Eft_Com);
    // A link that no close above reached (it named a channel already gone)
    // must not survive into a later start.
    Eft_Link = 0;
    Pos_Listen_Wanted = false;
    Eft_Listen_Wanted = false;
    Pos_Listen_Told = false;
    Eft_Listen_Told = false;
    Net_Stop();
    Log_Line_Flush();
    return 1;
}

void Listener_Retry_Step() {
    const bool pos_missing = Pos_Listen_Wanted && Pos_Listen == 0;
    const bool eft_missing = Eft_Listen_Wanted && Eft_Listen == 0;
    if (!pos_missing && !eft_missing) return;
    const int64_t now = Plat_Mono_Seconds();
    if (now - t_ListenRetry < Com_Restart_Period()) return;
    t_ListenRetry = now;
    if (pos_missing) Start_Pos_Listener();
    if (eft_missing) Start_Eft_Listener();
}

void Start_Stop_Reset() {
    Pos_Listen_Wanted = false;
    Eft_Listen_Wanted = false;
    Pos_Listen_Told = false;
    Eft_Listen_Told = false;
    t_ListenRetry = 0;
}
