#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"
#include "channels/serial_port.h"
#include "legacy/variant.h"
#include "platform/serial.h"
#include "platform/usb_sysfs.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"
#include "tests/support/usb_tree.h"

namespace {

constexpr const char* Stamp = "26-12-16 09:38:23.120";

bool No_Line(int, bool) { return true; }
bool No_Status(int, uint32_t*) { return false; }

class Usb_Serial : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        tree.Install();
        Plat_Serial_Lines = Serial_Line_Hooks{No_Line, No_Line, No_Status};
        Eft_Port_Kind = PORT_USB;
        eft_port = "USB";
        ASSERT_TRUE(first.Ok());
        ASSERT_TRUE(second.Ok());
    }
    void TearDown() override { Reset_All(); }

    // One look-up as the main loop does it: Eft_Link follows the result.
    std::string Look_Up(Channel* result = nullptr) {
        Log_Capture cap;
        Channel ch = Usb_Serial_Find(&Eft_Com);
        Eft_Link = ch > 0 ? Eft_Com : 0;
        if (result) *result = ch;
        return cap.Text();
    }
    std::string Line(const std::string& rest) const { return std::string(Stamp) + " " + rest + "\n"; }

    Fake_Clock clock;
    Temp_Dir dir;
    Usb_Tree tree{dir};
    Pty_Pair first;
    Pty_Pair second;
};

TEST_F(Usb_Serial, PlugRenameAndUnplug) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the older program looks at one driver only";
    keep_alive = 30;
    Channel ch = -5;
    // No terminal at start: one NOT CONNECTED, then silence.
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- USB SERIAL DEVICES NOT CONNECTED"));
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(Usb_Port_Seen, 0);
    EXPECT_EQ(Look_Up(), "");

    // The terminal appears as ttyACM0.
    tree.Add_Acm("ttyACM0", "1-1", 0x1234, 0x5678);
    tree.Set_Node("ttyACM0", first.Slave_Path());
    std::string acm0 = tree.Dev("ttyACM0");
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- USB Standard usbser Port: " + acm0) +
                                Line("EFT -- Open " + acm0 + ", 57.6 kBd (1)"));
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(Eft_Link, 1);
    EXPECT_TRUE(Usb_Via_Enum);
    EXPECT_EQ(std::string(Usb_Port_Name.c_str()), acm0);
    EXPECT_GT(t_KeepAlive, 0);

    // The same name again: nothing happens while the link is open.
    EXPECT_EQ(Look_Up(&ch), "");
    EXPECT_EQ(ch, 1);

    // It re-enumerates as ttyACM1: the old port is closed, the new one opened,
    // no label line.
    tree.Remove("ttyACM0");
    tree.Add_Acm("ttyACM1", "1-2", 0x1234, 0x5678);
    tree.Set_Node("ttyACM1", second.Slave_Path());
    std::string acm1 = tree.Dev("ttyACM1");
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- Close USB (1)") + Line("EFT -- Open " + acm1 + ", 57.6 kBd (1)"));
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(std::string(Usb_Port_Name.c_str()), acm1);

    // Unplugged: CLOSED once, then silence.
    tree.Remove("ttyACM1");
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- Close USB (1)") + Line("EFT -- USB SERIAL DEVICES CLOSED"));
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(t_KeepAlive, 0);
    EXPECT_TRUE(Usb_Port_Name.empty());
    EXPECT_FALSE(Usb_Via_Enum);
    EXPECT_EQ(Look_Up(), "");
}

TEST_F(Usb_Serial, FoundOnlyByVendorAndProduct) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the older program looks at one driver only";
    tree.Add_Usb_Serial("ttyUSB0", "1-3", "vendor_serial", 0x0b00, 0x0081);
    tree.Set_Node("ttyUSB0", first.Slave_Path());
    std::string usb0 = tree.Dev("ttyUSB0");
    Channel ch = 0;
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- USB Ingenico 5000 Port: " + usb0) +
                                Line("EFT -- Open " + usb0 + ", 57.6 kBd (1)"));
    EXPECT_EQ(ch, 1);
    EXPECT_FALSE(Usb_Via_Enum);
    // Another known terminal under the CDC-ACM driver takes precedence and
    // replaces it.
    tree.Add_Acm("ttyACM0", "1-1", 0x079b, 0x0028);
    tree.Set_Node("ttyACM0", second.Slave_Path());
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- Close USB (1)") +
                                Line("EFT -- Open " + tree.Dev("ttyACM0") + ", 57.6 kBd (1)"));
    EXPECT_TRUE(Usb_Via_Enum);
    // Gone from the driver's list: counts as gone, although the vendor port
    // is still there; the next look-up finds that one again.
    tree.Remove("ttyACM0");
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- Close USB (1)") + Line("EFT -- USB SERIAL DEVICES CLOSED"));
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- USB Ingenico 5000 Port: " + usb0) +
                                Line("EFT -- Open " + usb0 + ", 57.6 kBd (1)"));
}

TEST_F(Usb_Serial, PortThatWillNotOpenIsTriedAgain) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the older program looks at one driver only";
    tree.Add_Acm("ttyACM0", "1-1", 0x1234, 0x5678);  // node is no tty
    std::string acm0 = tree.Dev("ttyACM0");
    Channel ch = 0;
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- USB Standard usbser Port: " + acm0) +
                                Line("EFT -- ERROR OPEN " + acm0 + " #87 - INVALID PARAMETER"));
    EXPECT_EQ(ch, 0);
    tree.Set_Node("ttyACM0", first.Slave_Path());
    EXPECT_EQ(Look_Up(&ch), Line("EFT -- Open " + acm0 + ", 57.6 kBd (1)"));
    EXPECT_EQ(ch, 1);
}

TEST_F(Usb_Serial, LegacyDriverStates) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "the older program's look-up";
    Eft_Log_Level = 1;
    keep_alive = 30;
    Channel ch = 0;
    EXPECT_EQ(Look_Up(&ch), std::string(Stamp) + " -- USB SERIAL DEVICES NOT INSTALED\n");
    EXPECT_EQ(ch, -1);
    EXPECT_EQ(Look_Up(&ch), "");
    tree.Add_Driver("cdc_acm");
    EXPECT_EQ(Look_Up(&ch), std::string(Stamp) + " -- USB SERIAL DEVICES NOT CONNECTED\n");
    EXPECT_EQ(ch, 0);
    tree.Add_Acm("ttyACM0", "1-1", 0x1234, 0x5678);
    tree.Set_Node("ttyACM0", first.Slave_Path());
    std::string acm0 = tree.Dev("ttyACM0");
    EXPECT_EQ(Look_Up(&ch), std::string(Stamp) + " -- EFT USB 1-1:1.0\n" + std::string(Stamp) +
                                " -- USB Port " + acm0 + "\n" + std::string(Stamp) + " EFT -- Open " + acm0 +
                                ", 57.6 kBd (1)\n");
    EXPECT_EQ(ch, 1);
    EXPECT_GT(t_KeepAlive, 0);
    EXPECT_EQ(Look_Up(&ch), "");
    EXPECT_EQ(ch, 1);
    tree.Remove("ttyACM0");
    EXPECT_EQ(Look_Up(&ch), std::string(Stamp) + " -- USB SERIAL DEVICES NOT CONNECTED\n" +
                                std::string(Stamp) + " -- EFT Close (1)\n");
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(t_KeepAlive, 0);
    // A driver name that is no name is not looked up as a path.
    usb_ser = "../../x";
    EXPECT_EQ(Look_Up(&ch), std::string(Stamp) + " -- USB SERIAL DEVICES NOT INSTALED\n");
}

TEST_F(Usb_Serial, LookUpPeriods) {
    timeout_usb_on = 60;
    timeout_usb_off = 15;
    if constexpr (Is_Legacy) Eft_Log_Level = 0;
    // First pass looks at once; then every 15 s while closed.
    Log_Capture cap;
    Usb_Check_Step();
    int64_t first_check = t_UsbCheck;
    EXPECT_GT(first_check, 0);
    clock.Advance_Ms(14000);
    Usb_Check_Step();
    EXPECT_EQ(t_UsbCheck, first_check);
    clock.Advance_Ms(1000);
    tree.Add_Driver("cdc_acm");
    tree.Add_Acm("ttyACM0", "1-1", 0x1234, 0x5678);
    tree.Set_Node("ttyACM0", first.Slave_Path());
    Usb_Check_Step();
    EXPECT_EQ(t_UsbCheck, first_check + 15);
    EXPECT_EQ(Eft_Link, 1);
    EXPECT_EQ(Eft_Com, 1);
    // While open: every 60 s.
    clock.Advance_Ms(59000);
    tree.Remove("ttyACM0");
    Usb_Check_Step();
    EXPECT_EQ(Eft_Link, 1);
    clock.Advance_Ms(1000);
    Usb_Check_Step();
    EXPECT_EQ(Eft_Link, 0);
    EXPECT_EQ(Eft_Com, 0);
    // Other port kinds do not look.
    Eft_Port_Kind = PORT_COM;
    int64_t last = t_UsbCheck;
    clock.Advance_Ms(100000);
    Usb_Check_Step();
    EXPECT_EQ(t_UsbCheck, last);
}

TEST_F(Usb_Serial, ComReopenPeriod) {
    Plat_Usb_Set_Roots(nullptr, nullptr);  // the pty's own /dev path
    Eft_Port_Kind = PORT_COM;
    eft_port = first.Slave_Path().c_str();
    com_restart = 0;  // below 1: every 60 s
    keep_alive = 30;
    log_keepalive = true;
    Log_Capture cap;
    Com_Reopen_Step();  // at start: at once
    EXPECT_EQ(Eft_Link, 1) << cap.Text();
    if constexpr (Is_Legacy) {
        // The older program starts the keep-alive timer with the reopen.
        EXPECT_GT(t_KeepAlive, 0);
        EXPECT_NE(cap.Text().find(std::string(Stamp) + " -- EFT t_KeepAlive = ON (ComRestart)\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(t_KeepAlive, 0);
    }
    EXPECT_EQ(Eft_Com, 1);
    // Lost: the next attempt comes a full period after the loss.
    clock.Advance_Ms(5000);
    Com_Reopen_Step();
    int64_t lost = t_ComReopen;
    Com_Close(&Eft_Link);
    clock.Advance_Ms(59000);
    Com_Reopen_Step();
    EXPECT_EQ(Eft_Link, 0);
    clock.Advance_Ms(1000);
    Com_Reopen_Step();
    EXPECT_EQ(Eft_Link, 1);
    EXPECT_EQ(t_ComReopen, lost + 60);
}

}  // namespace
