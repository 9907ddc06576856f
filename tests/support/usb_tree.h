#pragma once
// A fake sysfs and /dev tree in a temporary directory, laid out as the kernel
// lays out USB serial devices, and installed as the discovery roots.
#include <string>

#include "tests/support/test_support.h"

class Usb_Tree {
public:
    explicit Usb_Tree(const Temp_Dir& dir);
    ~Usb_Tree();
    Usb_Tree(const Usb_Tree&) = delete;
    Usb_Tree& operator=(const Usb_Tree&) = delete;

    // Installs the tree as the discovery roots again (after Reset_All).
    void Install() const;

    // A CDC-ACM tty on USB device `dev` (such as "1-1"), interface dev:1.0.
    void Add_Acm(const std::string& tty, const std::string& dev, unsigned vid, unsigned pid);
    // A usb-serial tty (ttyUSBn) of another driver.
    void Add_Usb_Serial(const std::string& tty, const std::string& dev, const std::string& driver,
                        unsigned vid, unsigned pid);
    // The device unplugged: its tty entry, interface binding and device gone.
    void Remove(const std::string& tty);
    void Add_Driver(const std::string& driver);
    void Bind_Interface_Without_Tty(const std::string& driver, const std::string& iface);
    void Remove_Interface(const std::string& driver, const std::string& iface);
    // The device node: a symbolic link to `target` (a pty slave) or, without
    // one, an empty file.
    void Set_Node(const std::string& tty, const std::string& target);

    std::string Dev(const std::string& tty) const { return dev_root + "/" + tty; }
    const std::string& Sys() const { return sys_root; }
    const std::string& Dev_Root() const { return dev_root; }

private:
    std::string sys_root;
    std::string dev_root;
};
