#include "channels/serial_port.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/error_text.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/serial.h"
#include "platform/usb_sysfs.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

Path_Text Usb_Port_Name;
int16_t Usb_Port_Seen = -1;
bool Usb_Via_Enum = false;
int64_t t_UsbCheck = 0;
int64_t t_ComReopen = 0;

namespace {

// The kernel's driver for USB CDC-ACM devices: what the terminal makers'
// Windows "usbser" driver is on this system.
constexpr const char* Cdc_Acm_Driver = "cdc_acm";

// USB terminals known by vendor and product id, tried in this order after
// the CDC-ACM driver's list.
struct Usb_Id_Row {
    uint16_t vendor;
    uint16_t product;
    const char* label;
};
constexpr Usb_Id_Row Usb_Id_Table[] = {
    {0x079b, 0x0028, "Ingenico 350"},
    {0x0b00, 0x0084, "Ingenico 3000"},
    {0x0b00, 0x0081, "Ingenico 5000"},
};

// The older program's look-up states, each logged once per change.
enum Legacy_Usb_State {
    LEGACY_USB_UNKNOWN,
    LEGACY_USB_NOT_INSTALLED,
    LEGACY_USB_NOT_ACTIVATED,
    LEGACY_USB_NOT_CONNECTED,
    LEGACY_USB_NOT_FOUND,
    LEGACY_USB_NO_PORT_NAME,
    LEGACY_USB_FOUND,
};
Legacy_Usb_State Legacy_State = LEGACY_USB_UNKNOWN;
Text<63> Legacy_Instance;

// The open line is built from pieces (Log_Piece): the service writes it
// whole, the legacy program each piece at once.
void Open_Line_End(Channel ch) {
    uint32_t code = Plat_Last_Error();
    if (code != 0) Log_Piece(" #%lu - %s", static_cast<unsigned long>(code), Error_Text(code));
    if (ch > 0) Log_Piece(" (%d)", ch);
    Log_Piece_End();
}

// Sets or clears one modem line; the failure piece when it fails.
void Modem_Line(bool (*set)(int, bool), int fd, bool on, const char* failure) {
    if (!set(fd, on)) Log_Piece("%s", failure);
}

// Closes a port still held in the variable and starts the open line.
void Com_Open_Begin(Channel* var) {
    // A port still held in the variable would keep its lock and make the new
    // open fail as "access denied" for ever: close it first.
    if (*var > 0) Com_Close(var);
    Log_Piece_Begin();
    Plat_Set_Last_Error(0);
    Log_Piece("%s %s --", Time_Stamp(), "EFT");
}

// The named port opened with a channel slot free for it: its descriptor, or
// -1 with the open line ended.
int Com_Port_Open(const char* name) {
    Path_Text path;
    if (!Com_Port_Path(name, path)) {
        Log_Piece(" ERROR PORT '%s'", name ? name : "");
        Plat_Set_Last_Error(0);
        Open_Line_End(0);
        return -1;
    }
    if (Channel_Free_Slot() == 0) {
        Log_Piece(" ERROR MAP HANDLE");
        Plat_Set_Last_Error(0);
        Open_Line_End(0);
        return -1;
    }
    const int fd = Plat_Serial_Open(path.c_str());
    if (fd < 0) {
        Log_Piece(" ERROR OPEN %s", path.c_str());
        Open_Line_End(0);
        return -1;
    }
    Log_Piece(" Open %s", path.c_str());
    return fd;
}

// Sets the line's speed. False only when the state was read and the speed
// could not be set.
bool Com_Port_Speed(int fd) {
    if (!Plat_Serial_Get_State(fd)) {
        Log_Piece(", ERROR GETCOMMSTATE");
        return true;
    }
    if (!Plat_Serial_Set_State(fd, eft_speed)) {
        Log_Piece(", ERROR SETCOMMSTATE");
        return false;
    }
    Log_Piece(", %2.1f kBd", eft_speed / 1000.0);
    return true;
}

// Ends the open line with the port's channel; a port that got none is closed
// again (0).
Channel Com_Open_End(int fd, Channel ch) {
    if (ch <= 0) {
        // The slot was checked free above and nothing else runs between, so
        // this cannot happen; should it, the port is not left open.
        Plat_Serial_Close(fd);
        Log_Piece(" ERROR MAP HANDLE");
        Open_Line_End(0);
        return 0;
    }
    Open_Line_End(ch);
    return ch;
}

// The legacy program takes the channel before it sets the line, keeps a port
// whose speed cannot be set, and sets the modem lines by dtr_rts.
Channel Legacy_Com_Open(Channel* var, const char* name) {
    Com_Open_Begin(var);
    const int fd = Com_Port_Open(name);
    if (fd < 0) return 0;
    const Channel ch = Channel_Add_Handle(fd);
    *var = ch;
    Com_Port_Speed(fd);
    if (!Plat_Serial_Purge(fd)) Log_Piece(", ERROR PURGE");
    if (dtr_rts == 0) {
        Modem_Line(Plat_Serial_Lines.set_rts, fd, false, ", ClrRTS");
        Modem_Line(Plat_Serial_Lines.set_dtr, fd, false, ", ClrDTR");
    } else if (dtr_rts != -1) {
        Modem_Line(Plat_Serial_Lines.set_dtr, fd, true, ", SetDTR");
        Modem_Line(Plat_Serial_Lines.set_rts, fd, true, ", SetRTS");
    }
    return Com_Open_End(fd, ch);
}

void Legacy_State_Line(Legacy_Usb_State state, const char* text) {
    if (state == Legacy_State) return;
    Legacy_State = state;
    Log_Printf("%s -- USB SERIAL DEVICES %s\n", Time_Stamp(), text);
}

Channel Legacy_Usb_Serial_Find(Channel* var) {
    // usb_ser names the driver; "usbser" is the CDC-ACM driver.
    const char* driver = strcasecmp(usb_ser.c_str(), "usbser") == 0 ? Cdc_Acm_Driver : usb_ser.c_str();
    Text<63> instance;
    Path_Text port;
    Usb_Driver_Result r = Plat_Usb_Driver_Lookup(driver, instance, port);
    if (instance.empty()) {
        Legacy_Instance.clear();
    } else if (!(Legacy_Instance == instance.c_str())) {
        Legacy_Instance = instance;
        if (Eft_Log_Level != 0) Log_Printf("%s -- %s USB %s\n", Time_Stamp(), "EFT", instance.c_str());
    }
    Channel result = 0;
    Legacy_Usb_State state = LEGACY_USB_FOUND;
    const char* text = "";
    switch (r) {
    case USB_DRIVER_MISSING:
        state = LEGACY_USB_NOT_INSTALLED;
        text = "NOT INSTALED";
        result = -1;
        break;
    case USB_DRIVER_UNREADABLE:
        state = LEGACY_USB_NOT_ACTIVATED;
        text = "NOT ACTIVATED";
        result = -1;
        break;
    case USB_DRIVER_NO_DEVICE:
        state = LEGACY_USB_NOT_CONNECTED;
        text = "NOT CONNECTED";
        break;
    case USB_DRIVER_NO_TTY:
        state = LEGACY_USB_NOT_FOUND;
        text = "NOT FOUND";
        break;
    case USB_DRIVER_NO_NAME:
        state = LEGACY_USB_NO_PORT_NAME;
        text = "PORT NAME NOT SPECIFIED";
        break;
    case USB_DRIVER_FOUND:
        break;
    }
    if (state != LEGACY_USB_FOUND) {
        Legacy_State_Line(state, text);
        Usb_Port_Name.clear();
        Usb_Via_Enum = false;
        Usb_Port_Seen = 0;
        Timer_Stop(t_KeepAlive);
        if (Eft_Link > 0) Com_Close(&Eft_Link);
        return result;
    }
    Legacy_State = LEGACY_USB_FOUND;
    Usb_Port_Seen = 1;
    Usb_Via_Enum = true;
    if (!(Usb_Port_Name == port.c_str()) || Eft_Link < 1) {
        Log_Printf("%s -- USB Port %s\n", Time_Stamp(), port.c_str());
        if (Eft_Link > 0) Com_Close(&Eft_Link);
        Usb_Port_Name = port;
        Channel ch = Com_Open(var, Usb_Port_Name.c_str());
        if (keep_alive > 0) Timer_Start(t_KeepAlive);
        if (ch <= 0) Timer_Stop(t_KeepAlive);
    }
    return *var > 0 ? *var : 0;
}

}  // namespace

bool Com_Port_Path(const char* name, Path_Text& path) {
    // A path names the port wherever it lies: below the device directory, or
    // a link elsewhere (a udev rule's in /run). A folder is no port.
    const Com_Port_Name port = Com_Port_Name_Of(name);
    if (!port.valid) return false;
    if (port.number == 0) return path.set(name);
    return path.format("%s/ttyS%ld", Plat_Dev_Root(), port.number - 1);
}

Channel Com_Open(Channel* var, const char* name) {
    if (var == nullptr) return 0;
    if constexpr (Is_Legacy) return Legacy_Com_Open(var, name);
    Com_Open_Begin(var);
    const int fd = Com_Port_Open(name);
    if (fd < 0) return 0;
    if (!Com_Port_Speed(fd)) {
        Plat_Serial_Close(fd);
        Open_Line_End(0);
        return 0;
    }
    if (!Plat_Serial_Purge(fd)) Log_Piece(", ERROR PURGE");
    if (Eft_Port_Kind == PORT_COM) {
        Modem_Line(Plat_Serial_Lines.set_rts, fd, false, ", ClrRTS");
        Modem_Line(Plat_Serial_Lines.set_dtr, fd, false, ", ClrDTR");
    }
    const Channel ch = Channel_Add_Handle(fd);
    *var = ch;
    return Com_Open_End(fd, ch);
}

int Com_Close(Channel* var) {
    if (var == nullptr) return 1;
    Channel ch = *var;
    if (Eft_Log_Level >= 0) {
        // The service names the port closed.
        Text<sizeof eft_port.s + 1> port;
        if constexpr (!Is_Legacy) port.format(" %s", eft_port.c_str());
        Log_Form_Line(Channel_Var_Tag(var), "--", "Close%s (%d)\n", port.c_str(), ch);
    }
    Channel_Close(var);
    if (Eft_Link < 1) Eft_Com = 0;
    return 1;
}

void Com_Purge(Channel* var) {
    if (var == nullptr || *var < 1 || *var != Eft_Com) return;
    Channel ch = *var;
    if (Channel_Type_Of(ch) != COMM || !Plat_Serial_Purge(Channel_Handle(ch))) {
        uint32_t code = Channel_Type_Of(ch) != COMM ? WIN_ERROR_INVALID_HANDLE : Plat_Last_Error();
        Log_Form_Line("EFT", "--", "COM PURGE TX/RX BUFFER ERROR #%d (%d)\n", static_cast<int>(code), ch);
        return;
    }
    // What was read ahead and not yet taken goes with the line's input.
    Channel_Drop_Read_Ahead(ch);
    if (Eft_Log_Level != 0) Log_Form_Line("EFT", "--", "COM Purge Tx/Rx buffer (%d)\n", ch);
}

uint32_t Com_Modem_Status(Channel ch) {
    char text[32];
    if (!Channel_Valid(ch)) {
        Text_Copy(text, sizeof text - 1, "HANDLE");
    } else if (Channel_Type_Of(ch) != COMM) {
        Text_Copy(text, sizeof text - 1, "HANDLE IS NOT FILE");
    } else {
        uint32_t bits = 0;
        if (Plat_Serial_Lines.modem_status(Channel_Handle(ch), &bits)) return bits;
        Text_Format(text, sizeof text - 1, "#%d", static_cast<int>(Plat_Last_Error()));
    }
    Log_Printf("%s COM -- ERROR GET MODEM STATUS - %s (%d)\n", Time_Stamp(), text, ch);
    return 0;
}

Channel Usb_Serial_Find(Channel* var) {
    if (var == nullptr) return 0;
    if constexpr (Is_Legacy) return Legacy_Usb_Serial_Find(var);

    Path_Text port;
    const char* label = nullptr;
    if (Plat_Usb_Tty_By_Driver(Cdc_Acm_Driver, port)) {
        Usb_Via_Enum = true;
        label = "Standard usbser";
    } else if (!Usb_Via_Enum) {
        // A port that came from the driver's list and left it counts as gone;
        // only otherwise are the known vendor ids asked for.
        for (const Usb_Id_Row& row : Usb_Id_Table) {
            if (Plat_Usb_Tty_By_Id(row.vendor, row.product, port)) {
                label = row.label;
                break;
            }
        }
    }

    if (label != nullptr) {
        if (Usb_Port_Seen < 1) Log_Printf("%s %s -- USB %s Port: %s\n", Time_Stamp(), "EFT", label, port.c_str());
        Usb_Port_Seen = 1;
        if (!(Usb_Port_Name == port.c_str()) || Eft_Link < 1) {
            if (Eft_Link > 0) Com_Close(&Eft_Link);
            Usb_Port_Name = port;
            Com_Open(var, Usb_Port_Name.c_str());
            if (keep_alive > 0) Timer_Start(t_KeepAlive);
        }
        return *var > 0 ? *var : 0;
    }

    Usb_Via_Enum = false;
    Usb_Port_Name.clear();
    const char* gone = nullptr;
    if (Eft_Link > 0) {
        gone = "CLOSED";
        Usb_Port_Seen = 0;
        Com_Close(&Eft_Link);
    } else if (Usb_Port_Seen != 0) {
        gone = "NOT CONNECTED";
        Usb_Port_Seen = 0;
    }
    if (gone != nullptr) Log_Printf("%s %s -- USB SERIAL DEVICES %s\n", Time_Stamp(), "EFT", gone);
    Timer_Stop(t_KeepAlive);
    return 0;
}

void Usb_Check_Step() {
    if (Eft_Port_Kind != PORT_USB) return;
    if constexpr (!Is_Legacy) {
        if (timeout_usb_on <= 0 || timeout_usb_off <= 0) return;
    }
    int64_t period = Eft_Link > 0 ? timeout_usb_on : timeout_usb_off;
    int64_t now = Plat_Mono_Seconds();
    if (t_UsbCheck != 0 && now - t_UsbCheck < period) return;
    t_UsbCheck = now;
    if (Usb_Serial_Find(&Eft_Com) > 0)
        Eft_Link = Eft_Com;
    else
        Eft_Link = 0;
}

int64_t Com_Restart_Period() { return com_restart < 1 ? 60 : com_restart; }

void Com_Reopen_Step() {
    int64_t now = Plat_Mono_Seconds();
    if (Eft_Port_Kind != PORT_COM || Eft_Link > 0) {
        t_ComReopen = now;
        return;
    }
    if (t_ComReopen != 0 && now - t_ComReopen < Com_Restart_Period()) return;
    if (Com_Open(&Eft_Com, eft_port.c_str()) > 0) {
        Eft_Link = Eft_Com;
        if constexpr (Is_Legacy) {
            if (keep_alive > 0) {
                Timer_Start(t_KeepAlive);
                if (log_keepalive) Log_Printf("%s -- %s t_KeepAlive = ON (ComRestart)\n", Time_Stamp(), "EFT");
            }
        }
    }
    t_ComReopen = now;
}

void Serial_Reset() {
    Usb_Port_Name.clear();
    Usb_Port_Seen = -1;
    Usb_Via_Enum = false;
    t_UsbCheck = 0;
    t_ComReopen = 0;
    Legacy_State = LEGACY_USB_UNKNOWN;
    Legacy_Instance.clear();
    Plat_Serial_Lines_Reset();
    Plat_Usb_Set_Roots(nullptr, nullptr);
}
