#include "service/service_unit.h"

#include <cstdio>
#include <cstring>

#include "channels/serial_port.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "service/service_host.h"
#include "shell/config.h"
#include "shell/settings.h"

namespace {

// The part of the sandbox that no setting changes. Root keeps owning the
// program's files (as the installing root made them) but holds no capability:
// it cannot pass file permissions, change owners, load modules or reach the
// kernel's settings. /dev keeps the serial devices (with /dev/serial/by-id
// pointing at them); /sys and the rest of the system stay readable.
constexpr const char* Sandbox_Lines =
    "UMask=0027\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_INET AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    // A call the filter misses fails instead of killing a payment in flight.
    "SystemCallErrorNumber=EPERM\n"
    "DevicePolicy=closed\n";

// The groups of serial devices every unit allows: the standard serial ports
// and the USB serial drivers (/dev/serial/by-id links point at these).
// systemd resolves a group when the service starts and leaves out one whose
// driver is not loaded then, so the unit has the USB serial drivers loaded
// first: a terminal plugged in or switched on later is then of a group the
// start found.
constexpr const char* Serial_Groups[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr const char* Usb_Serial_Drivers = "modprobe@usbserial.service modprobe@cdc_acm.service";

// Ports below this one take CAP_NET_BIND_SERVICE to listen on.
constexpr uint16_t First_Unprivileged_Port = 1024;

// The program folder, the log folder and the two copy directories.
constexpr int Write_Dir_Max = 4;

struct Write_Dirs {
    Path_Text dir[Write_Dir_Max];
    int count = 0;
};

// A path goes into the unit file only when systemd reads it back as it is:
// no control characters, quotes or backslashes; '%' is written as "%%".
bool Unit_Path_Value(const char* path, Path_Text& out) {
    out.clear();
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
        char piece[3] = {*p, c == '%' ? '%' : '\0', '\0'};
        if (!out.append(piece)) return false;
    }
    return true;
}

// True when path holds a "." or ".." part.
bool Has_Dot_Part(const char* path) {
    for (const char* p = strstr(path, "/."); p != nullptr; p = strstr(p + 1, "/.")) {
        const char* rest = p[2] == '.' ? p + 3 : p + 2;
        if (*rest == '\0' || *rest == '/') return true;
    }
    return false;
}

// A directory of the configuration as the sandbox must name it: absolute (a
// relative one lies in the working folder, the program folder) and, when it
// exists, with its links resolved, since the sandbox is laid over the real
// directory. One that does not exist yet is named as written, which systemd
// takes only without "." or ".." parts. False when it cannot be named.
bool Sandbox_Dir(const char* dir, const char* program_dir, Path_Text& out) {
    Path_Text path;
    if (!(dir[0] == '/' ? path.set(dir) : path.format("%s/%s", program_dir, dir))) return false;
    if (Plat_Real_Path(path.c_str(), out)) return true;
    size_t n = path.size();
    while (n > 1 && path.s[n - 1] == '/') path.s[--n] = '\0';
    if (Has_Dot_Part(path.c_str())) return false;
    out = path;
    return true;
}

// Adds dir unless a listed directory holds it already.
void Add_Dir(Write_Dirs& dirs, const Path_Text& dir) {
    for (int i = 0; i < dirs.count; ++i) {
        size_t n = dirs.dir[i].size();
        if (strncmp(dir.c_str(), dirs.dir[i].c_str(), n) == 0 && (dir.s[n] == '\0' || dir.s[n] == '/')) return;
    }
    if (dirs.count < Write_Dir_Max) dirs.dir[dirs.count++] = dir;
}

// The directories the service writes: the program folder, then those of the
// configuration outside it (the log file's folder, the receipt and
// end-of-day copy directories). False when one cannot be named.
bool Collect_Write_Dirs(const char* program_dir, Write_Dirs& dirs) {
    dirs.dir[0] = program_dir;
    dirs.count = 1;
    Path_Text log_dir = Log_File_Path;
    char* slash = strrchr(log_dir.data(), '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        log_dir.clear();
    const char* wanted[] = {log_dir.c_str(), print_file_dir.c_str(), print_eod_dir.c_str()};
    for (const char* w : wanted) {
        if (w[0] == '\0') continue;
        Path_Text dir;
        if (!Sandbox_Dir(w, program_dir, dir)) return false;
        Add_Dir(dirs, dir);
    }
    return true;
}

bool Is_Serial_Group(const char* group) {
    for (const char* g : Serial_Groups)
        if (strcmp(g, group) == 0) return true;
    return false;
}

// A group name that the unit can carry as it is (no blank, no wildcard).
bool Plain_Group(const char* group) {
    for (const char* p = group; *p != '\0'; ++p)
        if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./", *p) == nullptr) return false;
    return group[0] != '\0';
}

// The rule for a serial terminal's configured port that the standard groups
// do not cover (empty when they do): the group of its device (through its
// links), found when "/i" runs, or its path when the device is not there then
// (systemd allows a path that is there when the service starts). systemd
// takes device paths only below /dev, so a link elsewhere that leads nowhere
// when "/i" runs (a udev rule's, its device unplugged) gets no rule: the
// standard groups are what its device will most likely be in. False when the
// path cannot be written into the unit.
bool Port_Device_Rule(Path_Text& rule) {
    rule.clear();
    Path_Text path;
    if (Eft_Port_Kind != PORT_COM || !Com_Port_Path(eft_port.c_str(), path)) return true;
    Path_Text real;
    if (Plat_Real_Path(path.c_str(), real)) path = real;
    char group[64];
    if (Plat_Char_Device_Group(path.c_str(), group, sizeof group) && Plain_Group(group)) {
        if (!Is_Serial_Group(group)) rule.format("char-%s", group);
        return true;
    }
    if (strncmp(path.c_str(), "/dev/", 5) != 0) return true;
    return strpbrk(path.c_str(), " \t") == nullptr && Unit_Path_Value(path.c_str(), rule);
}

// A listener of the configuration on a port below 1024.
bool Listens_Below_1024() {
    return pos_main_port < First_Unprivileged_Port ||
           (Eft_Port_Kind == PORT_LAN && eft_ip_port < First_Unprivileged_Port);
}

}  // namespace

uint32_t Service_Unit_Write(const char* program_path, const char* unit_path) {
    Path_Text exec;
    if (!Unit_Path_Value(program_path, exec)) return SERVICE_BAD_NAME;
    // The program folder, as the service finds its files: that of the
    // configuration, the log and the error file. Not the root itself.
    Read_Config_Quietly();
    Path_Text dir = Module_Dir;
    size_t n = dir.size();
    while (n > 0 && dir.s[n - 1] == '/') dir.s[--n] = '\0';
    if (n == 0) return SERVICE_BAD_NAME;
    Write_Dirs dirs;
    if (!Collect_Write_Dirs(dir.c_str(), dirs)) return SERVICE_BAD_NAME;
    Path_Text values[Write_Dir_Max];
    for (int i = 0; i < dirs.count; ++i)
        if (!Unit_Path_Value(dirs.dir[i].c_str(), values[i])) return SERVICE_BAD_NAME;
    Path_Text port_rule;
    if (!Port_Device_Rule(port_rule)) return SERVICE_BAD_NAME;

    FILE* f = Plat_Open_Write(unit_path);
    if (f == nullptr) {
        uint32_t code = Plat_Last_Error();
        return code == 0 ? SERVICE_ACCESS_DENIED : code;
    }
    fprintf(f,
            "[Unit]\n"
            "Description=Zanther for POS-EFT Connection\n"
            "StartLimitIntervalSec=0\n"
            "Wants=%s\n"
            "After=%s\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"%s\"\n"
            "WorkingDirectory=%s\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "CapabilityBoundingSet=%s\n"
            "%s",
            Usb_Serial_Drivers, Usb_Serial_Drivers, exec.c_str(), values[0].c_str(),
            Listens_Below_1024() ? "CAP_NET_BIND_SERVICE" : "", Sandbox_Lines);
    for (const char* g : Serial_Groups) fprintf(f, "DeviceAllow=char-%s rw\n", g);
    if (!port_rule.empty()) fprintf(f, "DeviceAllow=%s rw\n", port_rule.c_str());
    // The program folder must be there; a configured directory that is not
    // (yet) is left out when the service starts instead of failing it.
    for (int i = 0; i < dirs.count; ++i) fprintf(f, "ReadWritePaths=%s\"%s\"\n", i == 0 ? "" : "-", values[i].c_str());
    fputs("\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n",
          f);
    bool ok = ferror(f) == 0;
    ok = Plat_Close(f) == 0 && ok;
    return ok ? SERVICE_OK : SERVICE_ACCESS_DENIED;
}
