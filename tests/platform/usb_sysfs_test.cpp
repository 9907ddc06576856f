/*
 * Checks how a USB serial device is found by driver name or by vendor and product id, using a
 * made-up device tree in a temporary directory. Each test adds entries to the tree and compares
 * the path found with the tree's own device path. Name checks guard the lookups, since entry and
 * driver names could otherwise lead outside the tree.
 */
#include "platform/usb_sysfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/support/usb_tree.h"

namespace {

class Usb_Sysfs : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        tree.Install();
    }
    // The roots are global state: left set, they would outlast this test's temporary directory.
    void TearDown() override { Plat_Usb_Set_Roots(nullptr, nullptr); }
    // dir must be declared before tree, which is constructed from it; members are built in
    // declaration order and destroyed in reverse.
    Temp_Dir dir;
    Usb_Tree tree{dir};
};

// At least one letter or digit must follow a lower-case "tty", so "tty" alone and "Tty0" both
// fail.
TEST_F(Usb_Sysfs, TtyNamesAreTtyLettersAndDigitsOnly) {
    for (const char* ok : {"ttyACM0", "ttyUSB12", "ttyS0", "ttyXYZ"}) EXPECT_TRUE(Plat_Tty_Name_Valid(ok)) << ok;
    for (const char* bad : {"tty", "ACM0", "tty..", "tty/x", "ttyA-1", "tty ACM", "", "Tty0"})
        EXPECT_FALSE(Plat_Tty_Name_Valid(bad)) << bad;
    for (const char* bad : {"", "../x", "a/b", "usb ser"}) EXPECT_FALSE(Plat_Driver_Name_Valid(bad)) << bad;
    EXPECT_TRUE(Plat_Driver_Name_Valid("cdc_acm"));
}

TEST_F(Usb_Sysfs, FindsTheFirstCdcAcmTtyInNumberOrder) {
    Path_Text path;
    EXPECT_FALSE(Plat_Usb_Tty_By_Driver("cdc_acm", path));
    // ttyACM10 is added first and also sorts before ttyACM2 as text. Only comparing the numbers, 2
    // before 10, gives the expected ttyACM2.
    tree.Add_Acm("ttyACM10", "1-2", 0x1234, 0x0001);
    tree.Add_Acm("ttyACM2", "1-1", 0x1234, 0x0002);
    tree.Add_Usb_Serial("ttyUSB0", "1-3", "ftdi_sio", 0x0403, 0x6001);
    ASSERT_TRUE(Plat_Usb_Tty_By_Driver("cdc_acm", path));
    EXPECT_EQ(std::string(path.c_str()), tree.Dev("ttyACM2"));
    ASSERT_TRUE(Plat_Usb_Tty_By_Driver("ftdi_sio", path));
    EXPECT_EQ(std::string(path.c_str()), tree.Dev("ttyUSB0"));
}

TEST_F(Usb_Sysfs, FindsByVendorAndProductOnBothLayouts) {
    tree.Add_Acm("ttyACM0", "1-1", 0x079b, 0x0028);
    tree.Add_Usb_Serial("ttyUSB3", "1-4", "vendor_serial", 0x0b00, 0x0084);
    Path_Text path;
    ASSERT_TRUE(Plat_Usb_Tty_By_Id(0x079b, 0x0028, path));
    EXPECT_EQ(std::string(path.c_str()), tree.Dev("ttyACM0"));
    ASSERT_TRUE(Plat_Usb_Tty_By_Id(0x0b00, 0x0084, path));
    EXPECT_EQ(std::string(path.c_str()), tree.Dev("ttyUSB3"));
    // The vendor matches ttyUSB3 but the product does not (0x0081 against 0x0084); both have to
    // agree.
    EXPECT_FALSE(Plat_Usb_Tty_By_Id(0x0b00, 0x0081, path));
}

TEST_F(Usb_Sysfs, OddEntryNamesNeverBecomePaths) {
    // A class entry whose name is not tty+alnum is skipped even when it
    // matches the driver.
    tree.Add_Acm("tty-evil", "1-1", 0x079b, 0x0028);
    Path_Text path;
    EXPECT_FALSE(Plat_Usb_Tty_By_Driver("cdc_acm", path));
    EXPECT_FALSE(Plat_Usb_Tty_By_Id(0x079b, 0x0028, path));
    // The driver name asked for is checked too, as it may not contain slashes.
    EXPECT_FALSE(Plat_Usb_Tty_By_Driver("../../etc", path));
}

TEST_F(Usb_Sysfs, DriverLookupStepByStep) {
    Text<63> instance;
    Path_Text path;
    EXPECT_EQ(Plat_Usb_Driver_Lookup("cdc_acm", instance, path), USB_DRIVER_MISSING);
    // An invalid driver name gives the same result as a driver that is not there.
    EXPECT_EQ(Plat_Usb_Driver_Lookup("../x", instance, path), USB_DRIVER_MISSING);
    tree.Add_Driver("cdc_acm");
    EXPECT_EQ(Plat_Usb_Driver_Lookup("cdc_acm", instance, path), USB_DRIVER_NO_DEVICE);
    tree.Bind_Interface_Without_Tty("cdc_acm", "1-5:1.0");
    EXPECT_EQ(Plat_Usb_Driver_Lookup("cdc_acm", instance, path), USB_DRIVER_NO_TTY);
    // The interface is reported even though it has no tty.
    EXPECT_EQ(std::string(instance.c_str()), "1-5:1.0");
    // The interface without a tty is removed first, leaving ttyACM1's interface as the driver's
    // only one.
    tree.Remove_Interface("cdc_acm", "1-5:1.0");
    tree.Add_Acm("ttyACM1", "1-1", 0x1234, 0x0001);
    ASSERT_EQ(Plat_Usb_Driver_Lookup("cdc_acm", instance, path), USB_DRIVER_FOUND);
    EXPECT_EQ(std::string(instance.c_str()), "1-1:1.0");
    EXPECT_EQ(std::string(path.c_str()), tree.Dev("ttyACM1"));
}

}  // namespace
