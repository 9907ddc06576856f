#include "engine/interrupt_receipt.h"

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/pos_send.h"
#include "legacy/variant.h"
#include "opi/device_writers.h"
#include "opi/opi_message.h"
#include "shell/settings.h"

namespace {

// The notice in the terminal's code page (Windows-1250), like every text the
// print writer converts: " Přerušeno spojení / s platebním terminálem. /
// Informujte Talvenn. / Opakujte platbu. / Stvrzenku uschovejte!".
constexpr const char* Interrupt_Notice =
    " P\xF8"
    "eru\x9A"
    "eno spojen\xED\n"
    "s platebn\xEDm termin\xE1lem.\n"
    " Informujte Talvenn.\n"
    " Opakujte platbu.\n"
    " Stvrzenku uschovejte!\n";

// Socket time-outs of the device channel.
constexpr int Device_Channel_Timeout_Ms = 5000;

char Interrupt_Request[Opi_Out_Size];
// The device request area of a dialog, kept while the notice is written.
Opi_Device_Request_Area Kept_Device_Request;

}  // namespace

int Interrupt_Receipt_Write(char* out, size_t size) {
    Kept_Device_Request = Opi_Device_Request;
    Opi_Area_Clear(Opi_Device_Request);
    const int length = DevReq_Write_Print(Interrupt_Notice, out, Receipt_System, size);
    Opi_Device_Request = Kept_Device_Request;
    return length;
}

int Print_Interrupt_Receipt() {
    if constexpr (!Is_Legacy) return 0;
    if (Pos_Main < 1) return 0;
    // The request must fit one OPI frame.
    if (Interrupt_Receipt_Write(Interrupt_Request, Opi_Frame_Xml_Max + 1) < 0) return 0;
    if (Pos_Device_A < 1 &&
        Tcp_Connect(&Pos_Device_A, Pos_Peer_Ip.c_str(), pos_device_port, Device_Channel_Timeout_Ms) < 1)
        return 0;
    return DevReq_Send(Interrupt_Request);
}
