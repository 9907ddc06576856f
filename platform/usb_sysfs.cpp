/*
 * Finds the device path of a USB serial port by reading the sysfs tree. Two of the searches walk
 * class/tty and differ only in the match they hand to Scan_Class_Tty; the third starts at the
 * driver's own directory and reports how far it got. Names are checked before they become part of
 * a device path, and Device_Path puts the result together. The two roots are shared state that the
 * path building reads at each call, so they must be set before a search.
 */
#include "platform/usb_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* Default_Sys_Root = "/sys";
constexpr const char* Default_Dev_Root = "/dev";

Path_Text Sys_Root = Default_Sys_Root;
Path_Text Dev_Root = Default_Dev_Root;

bool Is_Alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Number order for names of the same stem: the shorter name first, then by
// bytes, so that ttyACM2 comes before ttyACM10.
bool Name_Before(const char* a, const char* b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    if (la != lb) return la < lb;
    return strcmp(a, b) < 0;
}

// Reads a short text file (a sysfs attribute) into out; false when missing.
bool Read_Attr(const char* path, char* out, size_t cap) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ssize_t n;
    do {
        // One byte is kept for the terminator, and a single read is made, so a longer attribute is
        // cut at cap - 1 bytes. An empty attribute counts as missing.
        n = read(fd, out, cap - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// Parses up to four hex digits ending at a newline or the end of the text: "0483\n" gives 0x0483.
// On failure value is left untouched.
bool Read_Hex16(const char* path, uint16_t* value) {
    char text[16];
    if (!Read_Attr(path, text, sizeof text)) return false;
    uint32_t v = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0' && *p != '\n'; ++p) {
        char c = *p;
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        v = v * 16 + d;
        if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

// The last component of the target of a symbolic link.
bool Link_Base_Name(const char* link, char* out, size_t cap) {
    char target[1024];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    // readlink does not terminate the target, so the byte held back above is used here.
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return Text_Copy(out, cap, slash ? slash + 1 : target);
}

bool Device_Path(const char* name, Path_Text& path) {
    if (!Plat_Tty_Name_Valid(name)) return false;
    return Text_Format(path.data(), Path_Text::Capacity, "%s/%s", Dev_Root.c_str(), name);
}

// Walks <sys>/class/tty and keeps the first name (in number order) that
// matches. Returns false when none did.
template <typename Match>
bool Scan_Class_Tty(Match match, Path_Text& path) {
    Path_Text dir;
    if (!dir.format("%s/class/tty", Sys_Root.c_str())) return false;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    Text<255> best;
    while (dirent* e = readdir(d)) {
        if (!Plat_Tty_Name_Valid(e->d_name)) continue;
        // A name that could not beat the best one is skipped before match runs, which saves its
        // file accesses. Directory order therefore does not affect the result.
        if (!best.empty() && !Name_Before(e->d_name, best.c_str())) continue;
        if (match(dir.c_str(), e->d_name)) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return false;
    return Device_Path(best.c_str(), path);
}

}  // namespace

// The roots are joined with "/" later on, so they are given without a trailing slash, as the
// defaults are.
void Plat_Usb_Set_Roots(const char* sys_root, const char* dev_root) {
    Sys_Root = sys_root ? sys_root : Default_Sys_Root;
    Dev_Root = dev_root ? dev_root : Default_Dev_Root;
}

const char* Plat_Sys_Root() { return Sys_Root.c_str(); }
const char* Plat_Dev_Root() { return Dev_Root.c_str(); }

bool Plat_Tty_Name_Valid(const char* name) {
    if (name == nullptr || strncmp(name, "tty", 3) != 0 || name[3] == '\0') return false;
    for (const char* p = name + 3; *p != '\0'; ++p)
        if (!Is_Alnum(*p)) return false;
    return strlen(name) <= 255;
}

// The name becomes a directory component in Plat_Usb_Driver_Lookup. Without '/' or '.' it cannot
// lead out of the drivers directory.
bool Plat_Driver_Name_Valid(const char* name) {
    if (name == nullptr || name[0] == '\0' || strlen(name) > 63) return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (!Is_Alnum(*p) && *p != '_' && *p != '-') return false;
    return true;
}

bool Plat_Usb_Tty_By_Driver(const char* driver, Path_Text& path) {
    if (!Plat_Driver_Name_Valid(driver)) return false;
    // The driver entry is a symbolic link whose target ends in the driver's name, so comparing the
    // last component is enough.
    auto bound = [driver](const char* dir, const char* name) {
        Path_Text link;
        char base[256];
        return link.format("%s/%s/device/driver", dir, name) &&
               Link_Base_Name(link.c_str(), base, sizeof base - 1) && strcmp(base, driver) == 0;
    };
    return Scan_Class_Tty(bound, path);
}

bool Plat_Usb_Tty_By_Id(uint16_t vendor, uint16_t product, Path_Text& path) {
    auto has_id = [vendor, product](const char* dir, const char* name) {
        // The tty's device is a USB interface (CDC-ACM) or a usb-serial port
        // below one; the USB device with the ids is one or two levels up.
        static constexpr const char* Ups[] = {"..", "../.."};
        // For a CDC-ACM port ".." already reaches the USB device. For a usb-serial port ".." is
        // the interface, which has no id files, so the reads fail and "../.." is tried. The first
        // level where both ids can be read decides.
        for (const char* up : Ups) {
            Path_Text vid_path;
            Path_Text pid_path;
            if (!vid_path.format("%s/%s/device/%s/idVendor", dir, name, up)) return false;
            if (!pid_path.format("%s/%s/device/%s/idProduct", dir, name, up)) return false;
            uint16_t vid = 0;
            uint16_t pid = 0;
            if (Read_Hex16(vid_path.c_str(), &vid) && Read_Hex16(pid_path.c_str(), &pid))
                return vid == vendor && pid == product;
        }
        return false;
    };
    return Scan_Class_Tty(has_id, path);
}

// Each early return names the step that failed. instance is filled as soon as a bound interface is
// known, so it is also valid for USB_DRIVER_NO_TTY and USB_DRIVER_NO_NAME; path has a meaning only
// with USB_DRIVER_FOUND.
Usb_Driver_Result Plat_Usb_Driver_Lookup(const char* driver, Text<63>& instance, Path_Text& path) {
    instance.clear();
    if (!Plat_Driver_Name_Valid(driver)) return USB_DRIVER_MISSING;
    Path_Text dir;
    if (!dir.format("%s/bus/usb/drivers/%s", Sys_Root.c_str(), driver)) return USB_DRIVER_MISSING;
    DIR* d = opendir(dir.c_str());
    // errno is read right after opendir, before another call can change it.
    if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? USB_DRIVER_MISSING : USB_DRIVER_UNREADABLE;
    // Bound interfaces are the entries named like "1-1.2:1.0".
    Text<255> best;
    while (dirent* e = readdir(d)) {
        if (strchr(e->d_name, ':') == nullptr || e->d_name[0] == '.') continue;
        // Plain byte order, unlike the tty names: "1-10:1.0" comes before "1-2:1.0".
        if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return USB_DRIVER_NO_DEVICE;
    instance = best.c_str();
    Path_Text tty_dir;
    // Only a tty directory directly below the interface is looked at, and only for the chosen
    // interface; other bound interfaces are not tried.
    if (!tty_dir.format("%s/%s/tty", dir.c_str(), best.c_str())) return USB_DRIVER_NO_TTY;
    DIR* t = opendir(tty_dir.c_str());
    if (t == nullptr) return USB_DRIVER_NO_TTY;
    Text<255> name;
    while (dirent* e = readdir(t)) {
        if (!Plat_Tty_Name_Valid(e->d_name)) continue;
        // An interface may list several ttys; the lowest by number order wins, as in
        // Scan_Class_Tty.
        if (name.empty() || Name_Before(e->d_name, name.c_str())) name = e->d_name;
    }
    closedir(t);
    if (name.empty() || !Device_Path(name.c_str(), path)) return USB_DRIVER_NO_NAME;
    return USB_DRIVER_FOUND;
}
