#pragma once
// Discovery of USB serial ports through sysfs. The roots are replaceable so
// that tests can build a fake tree in a temporary directory: the sysfs root
// (default "/sys") and the device directory (default "/dev"). A device path is
// only ever built from a sysfs entry named "tty" followed by letters and
// digits, so nothing read from sysfs can point a path elsewhere.
#include <cstdint>

#include "platform/text.h"

// nullptr restores the default of each.
void Plat_Usb_Set_Roots(const char* sys_root, const char* dev_root);
const char* Plat_Sys_Root();
const char* Plat_Dev_Root();

// True for "tty" followed by one or more ASCII letters or digits.
bool Plat_Tty_Name_Valid(const char* name);
// True for a driver name of letters, digits, '_' and '-' (1 to 63 bytes).
bool Plat_Driver_Name_Valid(const char* name);

// The first tty (by number order: ttyACM2 before ttyACM10) whose device is
// bound to the given USB driver. On success path holds the device path
// (dev root + "/" + name); false when there is none.
bool Plat_Usb_Tty_By_Driver(const char* driver, Path_Text& path);
// The first tty of a USB device with the given vendor and product id.
bool Plat_Usb_Tty_By_Id(uint16_t vendor, uint16_t product, Path_Text& path);

// Steps of the look-up by driver, for the older program's state texts.
enum Usb_Driver_Result {
    USB_DRIVER_MISSING,    // no such driver on the USB bus
    USB_DRIVER_UNREADABLE, // its directory cannot be listed
    USB_DRIVER_NO_DEVICE,  // no interface bound to it
    USB_DRIVER_NO_TTY,     // the bound interface has no tty directory
    USB_DRIVER_NO_NAME,    // the tty directory holds no valid tty name
    USB_DRIVER_FOUND,
};
// The first interface bound to the driver (by name order), its name in
// instance (such as "1-1.2:1.0") and its tty's device path in path.
Usb_Driver_Result Plat_Usb_Driver_Lookup(const char* driver, Text<63>& instance, Path_Text& path);
