/*
 * Builds directories, ID files and symbolic links under two temporary roots and points the
 * platform's USB discovery at them. The Add methods create a device with its links from the tty
 * class and its driver, and Remove follows the class link back to find what to delete. The roots
 * are global to the platform layer: the constructor sets them and the destructor resets them with
 * null pointers.
 */
#include "tests/support/usb_tree.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/usb_sysfs.h"

namespace fs = std::filesystem;

namespace {

// Four lowercase digits, zero-padded, as sysfs writes IDs: 0x5ac becomes "05ac".
std::string Hex4(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v & 0xffffu);
    return buf;
}

void Link(const std::string& target, const std::string& link) {
    std::error_code ec;
    // Creating a link fails if the name exists, so the old one goes first and adding a device
    // again replaces its links.
    fs::remove(link, ec);
    fs::create_directory_symlink(target, link, ec);
}

}  // namespace

Usb_Tree::Usb_Tree(const Temp_Dir& dir) : sys_root(dir.Path() + "sys"), dev_root(dir.Path() + "dev") {
    fs::create_directories(sys_root + "/class/tty");
    fs::create_directories(sys_root + "/bus/usb/drivers");
    fs::create_directories(dev_root);
    Plat_Usb_Set_Roots(sys_root.c_str(), dev_root.c_str());
}

void Usb_Tree::Install() const { Plat_Usb_Set_Roots(sys_root.c_str(), dev_root.c_str()); }

Usb_Tree::~Usb_Tree() { Plat_Usb_Set_Roots(nullptr, nullptr); }

void Usb_Tree::Add_Driver(const std::string& driver) {
    fs::create_directories(sys_root + "/bus/usb/drivers/" + driver);
}

// For "ttyACM0" on "1-1" the interface directory is devices/usb1/1-1/1-1:1.0. It and the driver
// link to each other, and the tty's device link leads to it.
void Usb_Tree::Add_Acm(const std::string& tty, const std::string& dev, unsigned vid, unsigned pid) {
    std::string device = sys_root + "/devices/usb1/" + dev;
    std::string iface = device + "/" + dev + ":1.0";
    fs::create_directories(iface + "/tty/" + tty);
    Write_File(device + "/idVendor", Hex4(vid) + "\n");
    Write_File(device + "/idProduct", Hex4(pid) + "\n");
    Add_Driver("cdc_acm");
    Link(sys_root + "/bus/usb/drivers/cdc_acm", iface + "/driver");
    Link(iface, sys_root + "/bus/usb/drivers/cdc_acm/" + dev + ":1.0");
    fs::create_directories(sys_root + "/class/tty/" + tty);
    Link(iface, sys_root + "/class/tty/" + tty + "/device");
    // An existing node is kept, so one prepared with Set_Node survives adding the device again.
    if (!File_Exists(Dev(tty))) Write_File(Dev(tty), "");
}

void Usb_Tree::Add_Usb_Serial(const std::string& tty, const std::string& dev, const std::string& driver,
                              unsigned vid, unsigned pid) {
    std::string device = sys_root + "/devices/usb1/" + dev;
    std::string iface = device + "/" + dev + ":1.0";
    // Unlike ACM, a port directory sits between interface and tty. The driver and device links
    // belong to it, so the ID files are two levels above the device link's target.
    std::string port = iface + "/" + tty;
    fs::create_directories(port + "/tty/" + tty);
    Write_File(device + "/idVendor", Hex4(vid) + "\n");
    Write_File(device + "/idProduct", Hex4(pid) + "\n");
    fs::create_directories(sys_root + "/bus/usb-serial/drivers/" + driver);
    Link(sys_root + "/bus/usb-serial/drivers/" + driver, port + "/driver");
    fs::create_directories(sys_root + "/class/tty/" + tty);
    Link(port, sys_root + "/class/tty/" + tty + "/device");
    if (!File_Exists(Dev(tty))) Write_File(Dev(tty), "");
}

void Usb_Tree::Remove(const std::string& tty) {
    std::error_code ec;
    std::string device_link = sys_root + "/class/tty/" + tty + "/device";
    // Read before the class entry is deleted, since this link is the way to the device directory.
    // For an unknown tty the path is empty and the device step is skipped.
    fs::path iface = fs::read_symlink(device_link, ec);
    fs::remove_all(sys_root + "/class/tty/" + tty, ec);
    if (!iface.empty()) {
        std::string name = iface.filename().string();
        if (name.rfind("tty", 0) == 0) iface = iface.parent_path();  // usb-serial port dir
        fs::remove(sys_root + "/bus/usb/drivers/cdc_acm/" + iface.filename().string(), ec);
        // The interface's parent is the whole USB device, so its ID files and other interfaces go
        // too.
        fs::remove_all(iface.parent_path(), ec);
    }
    fs::remove(Dev(tty), ec);
}

void Usb_Tree::Bind_Interface_Without_Tty(const std::string& driver, const std::string& iface) {
    std::string dir = sys_root + "/devices/usb1/x/" + iface;
    fs::create_directories(dir);
    Add_Driver(driver);
    Link(dir, sys_root + "/bus/usb/drivers/" + driver + "/" + iface);
}

void Usb_Tree::Remove_Interface(const std::string& driver, const std::string& iface) {
    std::error_code ec;
    // Deletes only the binding link; the interface directory it pointed to stays.
    fs::remove(sys_root + "/bus/usb/drivers/" + driver + "/" + iface, ec);
}

void Usb_Tree::Set_Node(const std::string& tty, const std::string& target) {
    std::error_code ec;
    // Removes a link itself, not its target. Left in place, it would make create_symlink fail, and
    // writing the empty file would go through to the target.
    fs::remove(Dev(tty), ec);
    if (target.empty())
        Write_File(Dev(tty), "");
    else
        fs::create_symlink(target, Dev(tty), ec);
}
