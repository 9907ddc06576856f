// The command line against a fake systemctl first on PATH, and one real run
// of the built program under a test NOTIFY_SOCKET.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/variant.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "service/service_host.h"
#include "tests/channels/net_peer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

// A systemctl that records its arguments and answers from a state file:
// "active" until "stop" is called, then "deactivating" for as many
// is-active calls as the file stop_calls says, then "inactive". A file
// "fail_<command>" makes that command print the file and fail.
const char* Fake_Systemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
state=$(cat "$dir/state" 2>/dev/null || echo inactive)
[ "$1" = --no-pager ] && shift
if [ -f "$dir/fail_$1" ]; then cat "$dir/fail_$1"; exit 1; fi
case "$1" in
--version) echo "systemd 252"; exit 0 ;;
is-active)
  if [ "$state" = deactivating ]; then
    n=$(cat "$dir/slow" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo $((n-1)) > "$dir/slow"; else state=inactive; echo inactive > "$dir/state"; fi
  fi
  echo "$state"; [ "$state" = active ]; exit $? ;;
start) echo active > "$dir/state"; exit 0 ;;
stop) echo deactivating > "$dir/state"; exit 0 ;;
status) echo "zanther.service - Zanther for POS-EFT Connection"; echo "   Active: $state"; exit 0 ;;
*) exit 0 ;;
esac
)";

class Service_Host_Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        const char* path = getenv("PATH");
        saved_path = path != nullptr ? path : "";
        bin = tmp.Path() + "bin/";
        units = tmp.Path() + "units/";
        mkdir(bin.c_str(), 0700);
        mkdir(units.c_str(), 0700);
        Write_File(bin + "systemctl", Fake_Systemctl);
        chmod((bin + "systemctl").c_str(), 0700);
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
        Service_Unit_Dir = units.c_str();
        out = open_memstream(&buf, &size);
        Service_Out = out;
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        Service_Out = stdout;
        fclose(out);
        free(buf);
        Reset_All();
    }
    // The command's output; its exit code must be the one given.
    std::string Run(const char* arg, int exit_code = 0) {
        const char* argv[] = {"zanther", arg, nullptr};
        EXPECT_EQ(Service_Host_Main(2, argv), exit_code) << arg;
        fflush(out);
        return std::string(buf, size);
    }
    std::string Calls() { return Read_File(bin + "calls"); }

    Temp_Dir tmp;
    Fake_Clock clock;
    std::string saved_path, bin, units;
    FILE* out = nullptr;
    char* buf = nullptr;
    size_t size = 0;
};

TEST_F(Service_Host_Test, InstallWritesTheUnitAndStartsIt) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program has no command line";
    std::string text = Run("/I");
    EXPECT_EQ(text.find("- Instal service ..\n- Service installed successfully\n"), 0u) << text;
    EXPECT_NE(text.find("Active: active"), std::string::npos) << text;
    std::string unit = Read_File(units + "zanther.service");
    std::string self = Plat_Module_Path();
    std::string dir = self.substr(0, self.rfind('/'));
    for (const std::string& line :
         {std::string("Type=notify\n"), "ExecStart=\"" + self + "\"\n", "WorkingDirectory=" + dir + "\n",
          std::string("Restart=always\n"), std::string("RestartSec=10\n"), std::string("StartLimitIntervalSec=0\n"),
          std::string("Description=Zanther for POS-EFT Connection\n"), std::string("WantedBy=multi-user.target\n"),
          std::string("NoNewPrivileges=yes\n"), std::string("PrivateTmp=yes\n"), std::string("ProtectSystem=strict\n")})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    EXPECT_EQ(Calls(), "--version\ndaemon-reload\nenable zanther\nis-active zanther\nstart zanther\n"
                       "--no-pager status zanther\n");
}

TEST_F(Service_Host_Test, InstallOverAnExistingUnitIsError1073) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    Write_File(units + "zanther.service", "kept");
    std::string text = Run("/i", 1);
    EXPECT_EQ(text, "- Instal service ..\n\n- #1073 - The specified service already exists\n"
                    "\nTo continue, press any key ...");
    EXPECT_EQ(Read_File(units + "zanther.service"), "kept");
    EXPECT_FALSE(File_Exists(bin + "calls"));
}

TEST_F(Service_Host_Test, NoSystemctlIsError1063) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    setenv("PATH", (tmp.Path() + "empty").c_str(), 1);
    std::string text = Run("/i", 1);
    EXPECT_NE(text.find("\n- #1063 - The service process could not connect to the service controller\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(File_Exists(units + "zanther.service"));
}

// An install that fails once the unit is written (no systemd running, a
// unit systemd refuses, a start that fails) takes the unit back: nothing is
// left for the next "/i" to trip over, no success was claimed, and
// systemctl's own words follow the error line.
TEST_F(Service_Host_Test, AnInstallThatFailsAfterWritingTheUnitTakesItBack) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    const std::string no_systemd =
        "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
        "Failed to connect to bus: Host is down\n";
    struct Row {
        const char* command;
        std::string said;
        std::string error_line;
    };
    const Row rows[] = {
        {"daemon-reload", no_systemd, "- #1063 - The service process could not connect to the service controller\n"},
        {"enable", "Failed to enable unit: Access denied", "- #5 - Access denied\n"},
        {"start", "Job for zanther.service failed because the control process exited with error code.\n",
         "- #1 - Windows System Error Code\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        std::string fail = bin + "fail_" + row.command;
        Write_File(fail, row.said);
        fflush(out);
        size_t before = size;
        std::string text = Run("/i", 1).substr(before);
        std::string said = row.said.back() == '\n' ? row.said : row.said + "\n";
        EXPECT_EQ(text, "- Instal service ..\n\n" + row.error_line + said + "\nTo continue, press any key ...");
        EXPECT_FALSE(File_Exists(units + "zanther.service"));
        unlink(fail.c_str());
    }
    // Once systemd works, the next install goes through.
    fflush(out);
    size_t before = size;
    std::string text = Run("/i").substr(before);
    EXPECT_EQ(text.find("- Instal service ..\n- Service installed successfully\n"), 0u) << text;
    EXPECT_TRUE(File_Exists(units + "zanther.service"));
}

TEST_F(Service_Host_Test, UninstallStopsDisablesAndRemoves) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    Write_File(units + "zanther.service", "unit");
    Write_File(bin + "state", "active\n");
    Write_File(bin + "slow", "2\n");
    std::string text = Run("/u");
    EXPECT_EQ(text, "- Uninstal service ..\n- Stop Service ..\n- Service stopped successfully\n"
                    "\n- Delete Service ..\n- Service deleted successfully\n");
    EXPECT_FALSE(File_Exists(units + "zanther.service"));
    std::string calls = Calls();
    EXPECT_NE(calls.find("stop --no-block zanther\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("disable zanther\ndaemon-reload\n"), std::string::npos) << calls;
}

TEST_F(Service_Host_Test, UninstallOfASlowServiceTimesOutAfter30Seconds) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    Write_File(units + "zanther.service", "unit");
    Write_File(bin + "state", "active\n");
    Write_File(bin + "slow", "1000\n");
    std::string text = Run("/U", 1);
    EXPECT_EQ(text, "- Uninstal service ..\n- Stop Service ..\n- Wait timed out\n");
    EXPECT_TRUE(File_Exists(units + "zanther.service"));
    EXPECT_GE(clock.Slept_Ms(), 30000);
    EXPECT_LE(clock.Slept_Ms(), 31000);
}

TEST_F(Service_Host_Test, UninstallWithoutUnitIsError1060) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    std::string text = Run("/u", 1);
    EXPECT_EQ(text, "- Uninstal service ..\n\n- #1060 - The specified service does not exist as an installed "
                    "service\n\nTo continue, press any key ...");
}

TEST_F(Service_Host_Test, AnyOtherArgumentShowsTheStateAndReturns) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    std::string text = Run("/x");
    EXPECT_EQ(text, "zanther.service - Zanther for POS-EFT Connection\n   Active: inactive\n"
                    "\nTo continue, press any key ...");
    EXPECT_EQ(Calls(), "--no-pager status zanther\n");
}

// ------------------------------------------------------------ the sandbox

// What a command printed (standard output and error) and its exit status.
struct Command_Result {
    std::string output;
    int status = -1;
};

Command_Result Run_Command(const std::string& command) {
    Command_Result r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.output.append(chunk, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The unit's lines that start with prefix, in order.
std::string Lines_With(const std::string& unit, const std::string& prefix) {
    std::string found;
    for (size_t at = 0; at < unit.size();) {
        size_t end = unit.find('\n', at);
        if (end == std::string::npos) end = unit.size();
        if (unit.compare(at, prefix.size(), prefix) == 0) found += unit.substr(at, end - at + 1);
        at = end + 1;
    }
    return found;
}

// The service's program folder with its configuration, in the test's folder.
class Service_Unit_Test : public Service_Host_Test {
protected:
    void SetUp() override {
        Service_Host_Test::SetUp();
        program_dir = Real(tmp.Path()) + "/opt-zanther";
        mkdir(program_dir.c_str(), 0700);
        Plat_Set_Module_Dir((program_dir + "/").c_str());
    }
    // Writes the configuration and runs "/i" on a fresh unit folder.
    std::string Install(const std::string& cfg, int exit_code = 0) {
        Write_File(program_dir + "/zanther.cfg", cfg);
        remove((units + "zanther.service").c_str());
        return Run("/i", exit_code);
    }
    std::string Unit() { return Read_File(units + "zanther.service"); }

    std::string program_dir;
};

TEST_F(Service_Unit_Test, SandboxWritesOnlyTheProgramFolderAndTheConfiguredDirectories) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    std::string copies = Real(tmp.Path()) + "/receipt copies";
    mkdir(copies.c_str(), 0700);
    std::string eod = Real(tmp.Path()) + "/eod";  // not there yet
    std::string log = Real(tmp.Path()) + "/logs";
    mkdir(log.c_str(), 0700);
    // The copy directory through a link: the sandbox is laid over the real one.
    ASSERT_EQ(symlink(copies.c_str(), (tmp.Path() + "copies-link").c_str()), 0);
    Install("REDIRECT_PRINT2FILE = 1\nprint_to_file_path = " + tmp.Path() + "copies-link\nprint_file_eod = 1\n"
            "REDIRECT_PRINTEOD2FILE_PATH = " + eod + "/\nlog_name = " + log + "/opi.log\n"
            "pos_main_port = 11143\neft_port = LAN\neft_ip_port = 1024\n");
    std::string unit = Unit();
    EXPECT_EQ(Lines_With(unit, "ReadWritePaths="), "ReadWritePaths=\"" + program_dir + "\"\n"
              "ReadWritePaths=-\"" + log + "\"\nReadWritePaths=-\"" + copies + "\"\nReadWritePaths=-\"" + eod + "\"\n")
        << unit;
    EXPECT_EQ(Lines_With(unit, "WorkingDirectory="), "WorkingDirectory=" + program_dir + "\n");
    // Reading the configuration for the unit made no directory and wrote no log.
    EXPECT_FALSE(File_Exists(eod));
    EXPECT_FALSE(File_Exists(program_dir + "/Log"));
    EXPECT_FALSE(File_Exists(program_dir + "/Print"));
    EXPECT_FALSE(File_Exists(log + "/opi.log"));
    EXPECT_EQ(Lines_With(unit, "CapabilityBoundingSet="), "CapabilityBoundingSet=\n");
    EXPECT_EQ(Lines_With(unit, "User="), "");
    for (const char* line :
         {"Type=notify\n", "Restart=always\n", "RestartSec=10\n", "UMask=0027\n", "NoNewPrivileges=yes\n",
          "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n", "ProtectKernelTunables=yes\n",
          "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n", "ProtectControlGroups=yes\n", "ProtectClock=yes\n",
          "ProtectHostname=yes\n", "RestrictAddressFamilies=AF_INET AF_UNIX\n", "RestrictNamespaces=yes\n",
          "RestrictRealtime=yes\n", "RestrictSUIDSGID=yes\n", "LockPersonality=yes\n", "MemoryDenyWriteExecute=yes\n",
          "SystemCallArchitectures=native\n", "SystemCallFilter=@system-service\n", "DevicePolicy=closed\n",
          "DeviceAllow=char-ttyS rw\n", "DeviceAllow=char-ttyUSB rw\n", "DeviceAllow=char-ttyACM rw\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    // Directories inside the program folder add nothing.
    Install("REDIRECT_PRINT2FILE = 1\nprint_to_file_path = Print/copies\nprint_file_eod = 1\n"
            "print_file_eod_path = " + program_dir + "/eod\n");
    EXPECT_EQ(Lines_With(Unit(), "ReadWritePaths="), "ReadWritePaths=\"" + program_dir + "\"\n") << Unit();
    // Copy directories of print settings that are off add nothing either.
    Install("print_to_file_path = " + copies + "\nREDIRECT_PRINTEOD2FILE_PATH = " + copies + "\n");
    EXPECT_EQ(Lines_With(Unit(), "ReadWritePaths="), "ReadWritePaths=\"" + program_dir + "\"\n") << Unit();
}

TEST_F(Service_Unit_Test, ListeningBelow1024IsTheOnlyCapability) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    struct Case {
        const char* cfg;
        const char* bound;
    } cases[] = {
        {"pos_main_port = 11143\neft_port = LAN\neft_ip_port = 11146\n", ""},
        {"pos_main_port = 443\neft_port = LAN\neft_ip_port = 11146\n", "CAP_NET_BIND_SERVICE"},
        {"pos_main_port = 11143\neft_port = LAN\neft_ip_port = 1023\n", "CAP_NET_BIND_SERVICE"},
        // The terminal port of a serial or client terminal is no listener.
        {"pos_main_port = 11143\neft_port = /dev/ttyUSB0\neft_ip_port = 80\n", ""},
        {"pos_main_port = 11143\neft_port = CLIENT\neft_ip_addr = 10.0.0.9\neft_ip_port = 80\n", ""},
        // The last of two lines counts, as for the service.
        {"pos_main_port = 443\npos_main_port = 11143\neft_port = USB\n", ""},
    };
    for (const Case& c : cases) {
        Install(c.cfg);
        EXPECT_EQ(Lines_With(Unit(), "CapabilityBoundingSet="), std::string("CapabilityBoundingSet=") + c.bound + "\n")
            << c.cfg;
    }
}

// The unit allows the serial groups whatever drivers are loaded when it is
// written (it has the USB serial drivers loaded before the start, so a USB
// terminal that comes later is of a group the start found), and a serial
// terminal's configured port of any other kind: by its device group, or by
// its path when the device is not there yet.
TEST_F(Service_Unit_Test, DevicesAreTheSerialGroupsAndTheConfiguredPort) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    Pty_Pair pty;
    ASSERT_TRUE(pty.Ok());
    const std::string link = Real(tmp.Path()) + "/ttyTERM";
    ASSERT_EQ(symlink(pty.Slave_Path().c_str(), link.c_str()), 0);
    const std::string standard = "DeviceAllow=char-ttyS rw\nDeviceAllow=char-ttyUSB rw\nDeviceAllow=char-ttyACM rw\n";
    struct Case {
        std::string port;
        std::string added;
    } cases[] = {
        {"USB", ""},
        {"LAN", ""},
        {pty.Slave_Path(), "DeviceAllow=char-pts rw\n"},
        {"/dev/ttyAMA97", "DeviceAllow=/dev/ttyAMA97 rw\n"},
        // A link outside /dev (a udev rule's) by the group of its device; one
        // that leads nowhere yet gets no path systemd would refuse.
        {link, "DeviceAllow=char-pts rw\n"},
        {Real(tmp.Path()) + "/no-such-link", ""},
    };
    for (const Case& c : cases) {
        Install("eft_port = " + c.port + "\n");
        std::string unit = Unit();
        EXPECT_EQ(Lines_With(unit, "DeviceAllow="), standard + c.added) << c.port << unit;
        EXPECT_EQ(Lines_With(unit, "Wants="), "Wants=modprobe@usbserial.service modprobe@cdc_acm.service\n") << unit;
        EXPECT_EQ(Lines_With(unit, "After="), "After=modprobe@usbserial.service modprobe@cdc_acm.service\n") << unit;
    }
    // A port the unit cannot name as it is refuses the install.
    std::string text = Install("eft_port = /dev/tty\\x20AMA0\n", 1);
    EXPECT_NE(text.find("\n- #123 - "), std::string::npos) << text;
}

TEST_F(Service_Unit_Test, APathTheUnitCannotSayAsItIsRefusesTheInstall) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    const std::string cases[] = {
        "REDIRECT_PRINT2FILE = 1\nprint_to_file_path = /srv/a\"b\n",
        "print_file_eod = 1\nprint_file_eod_path = /srv/missing/../etc\n",
        "print_file_eod = 1\nprint_file_eod_path = /srv/missing/./eod\n",
        "log_name = /var/log/z\"anther/opi.log\n",
    };
    for (const std::string& cfg : cases) {
        std::string text = Install(cfg, 1);
        EXPECT_NE(text.find("\n- #123 - The filename, directory name, or volume label syntax is incorrect\n"),
                  std::string::npos)
            << cfg << text;
        EXPECT_FALSE(File_Exists(units + "zanther.service")) << cfg;
    }
    // A '%' is no specifier of systemd's: written doubled, read back as one.
    Install("REDIRECT_PRINT2FILE = 1\nprint_to_file_path = /srv/100%\n");
    EXPECT_EQ(Lines_With(Unit(), "ReadWritePaths=-"), "ReadWritePaths=-\"/srv/100%%\"\n") << Unit();
}

// systemd's own checks of the unit: it loads cleanly and its exposure is
// rated "OK" (2.5 or lower). systemd-analyze comes with the systemd package,
// which tools/install-deps.sh installs.
TEST_F(Service_Unit_Test, SystemdVerifiesTheUnitAndRatesItsExposureOk) {
    if constexpr (Is_Legacy) GTEST_SKIP();
    ASSERT_EQ(Run_Command("command -v systemd-analyze").status, 0) << "systemd-analyze is missing";
    std::string copies = Real(tmp.Path()) + "/copies";
    mkdir(copies.c_str(), 0700);
    Pty_Pair pty;
    ASSERT_TRUE(pty.Ok());
    for (const std::string& terminal :
         {std::string("/dev/ttyAMA97"), pty.Slave_Path(), Real(tmp.Path()) + "/no-such-link"}) {
        const char* port = terminal == pty.Slave_Path() ? "443" : "11143";
        Install("REDIRECT_PRINT2FILE = 1\nREDIRECT_PRINT2FILE_PATH = " + copies + "\npos_main_port = " + port +
                "\neft_port = " + terminal + "\n");
        std::string unit_path = units + "zanther.service";
        ASSERT_TRUE(File_Exists(unit_path));
        // The unit names the test program itself, which exists, in ExecStart.
        Command_Result verify = Run_Command("systemd-analyze verify '" + unit_path + "'");
        EXPECT_EQ(verify.status, 0) << verify.output << Unit();
        EXPECT_EQ(verify.output, "") << Unit();
        Command_Result security = Run_Command("systemd-analyze security --no-pager --offline=true '" + unit_path + "'");
        EXPECT_EQ(security.status, 0) << security.output;
        const std::string mark = "Overall exposure level for zanther.service: ";
        size_t at = security.output.find(mark);
        ASSERT_NE(at, std::string::npos) << security.output;
        double exposure = std::strtod(security.output.c_str() + at + mark.size(), nullptr);
        EXPECT_GT(exposure, 0.0) << security.output;
        EXPECT_LE(exposure, 2.5) << security.output;
    }
}

TEST(Service_Error_Text_Table, KnownAndUnknownCodes) {
    EXPECT_STREQ(Service_Error_Text(0), "O.K.");
    EXPECT_STREQ(Service_Error_Text(5), "Access denied");
    EXPECT_STREQ(Service_Error_Text(1072), "The specified service has already been marked for deletion");
    EXPECT_STREQ(Service_Error_Text(4242), "Windows System Error Code");
    char number[Version_Number_Size];
    EXPECT_STREQ(Version_Number_Format(number), Is_Legacy ? "134123" : "400184");
}

TEST(Service_Handler_Controls, StopAndShutdownSetTheStopStateOthersDoNot) {
    Reset_All();
    unsetenv("NOTIFY_SOCKET");  // the report itself is checked on the real program below
    Service_Handler(SERVICE_CONTROL_INTERROGATE);
    EXPECT_FALSE(Plat_Stop_Requested());
    for (Service_Control control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
        Plat_Stop_Reset();
        Service_Handler(control);
        EXPECT_TRUE(Plat_Stop_Requested()) << control;
    }
    Plat_Stop_Reset();
}

// ---------------------------------------------------------- the real program

// Copies the built program into a folder of its own with a configuration.
std::string Place_Program(const Temp_Dir& dir, uint16_t pos_port) {
    std::string program = dir.File("zanther");
    Write_File(program, Read_File(ZANTHER_PROGRAM_PATH));
    chmod(program.c_str(), 0700);
    Write_File(dir.File("zanther.cfg"), "eft_port = USB\npos_main_port = " + std::to_string(pos_port) +
                                            "\nlog_name = opi.log\n");
    return program;
}

TEST(Service_Process, RunsUnderSystemdAndStopsOnSigterm) {
    if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy console has no service host";
    Temp_Dir dir;
    uint16_t pos_port = net_peer::Free_Port();
    std::string program = Place_Program(dir, pos_port);

    // The test's notify socket.
    std::string sock_path = dir.File("notify");
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string notify = "NOTIFY_SOCKET=" + sock_path;
    const char* envp[] = {notify.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const char* argv[] = {program.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // READY=1 arrives (a loaded machine may take seconds to start it).
    std::string got;
    for (int i = 0; i < 50 && got.find("READY=1") == std::string::npos; ++i) {
        if (!net_peer::Readable(sock, 200)) continue;
        char msg[256];
        ssize_t n = recv(sock, msg, sizeof msg, 0);
        if (n > 0) got += std::string(msg, static_cast<size_t>(n)) + "\n";
    }
    EXPECT_NE(got.find("READY=1"), std::string::npos) << got;

    // A POS connects on the configured port and is accepted.
    int pos = -1;
    for (int i = 0; i < 50 && pos < 0; ++i) {
        pos = net_peer::Connect(pos_port);
        if (pos < 0) usleep(20000);
    }
    ASSERT_GE(pos, 0);
    std::string log_path = dir.File("Log/opi.log");
    // The log is flushed by the idle pass after the accept (within a second).
    bool accepted = false;
    for (int i = 0; i < 250 && !accepted; ++i) {
        accepted = Read_File(log_path).find("POS == Accept: 127.0.0.1") != std::string::npos;
        if (!accepted) usleep(20000);
    }
    EXPECT_TRUE(accepted) << Read_File(log_path);

    // SIGTERM ends it within a second, every channel closed.
    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000))
        usleep(5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid);
    EXPECT_LT(ms, 1000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 10 && got.find("STOPPING=1") == std::string::npos; ++i) {
        if (!net_peer::Readable(sock, 50)) continue;
        char msg[256];
        ssize_t n = recv(sock, msg, sizeof msg, 0);
        if (n > 0) got += std::string(msg, static_cast<size_t>(n)) + "\n";
    }
    EXPECT_NE(got.find("STOPPING=1"), std::string::npos) << got;
    std::string text = Read_File(log_path);
    size_t stop = text.find("--- -- Stop Zanther (SIGTERM)\n");
    ASSERT_NE(stop, std::string::npos) << text;
    std::string tail = text.substr(stop);
    EXPECT_NE(tail.find("POS == Close ("), std::string::npos) << tail;
    EXPECT_NE(tail.find("--- -- Zanther stopped\n"), std::string::npos) << tail;
    // The POS sees its connection closed.
    char b;
    EXPECT_TRUE(net_peer::Readable(pos, 500));
    EXPECT_LE(recv(pos, &b, 1, MSG_DONTWAIT), 0);
    close(pos);
    close(sock);
}

// A program started in its folder (no supervisor: the service runs because
// standard input is no terminal), its standard output and error in files.
struct Running_Program {
    pid_t pid = -1;
    std::string out_path, err_path;
};
Running_Program Start_Program(const Temp_Dir& dir, const std::string& program) {
    Running_Program run;
    run.out_path = dir.File("stdout");
    run.err_path = dir.File("stderr");
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    const char* argv[] = {program.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&run.pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Waits for the program's end within the deadline (killed after it); its
// wait status, -1 when it had to be killed.
int Wait_Exit(pid_t pid, int deadline_ms) {
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(deadline_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
    return status;
}

// Every stop signal ends either program in order: the stop line names the
// signal, the channels are closed, and the exit is 0, not death by signal.
// SIGHUP (a closed console, a stray "kill -HUP") is a stop like the others.
TEST(Service_Process, EveryStopSignalEndsTheProgramInOrder) {
    struct Row {
        int number;
        const char* name;
    };
    for (Row row : {Row{SIGTERM, "SIGTERM"}, Row{SIGINT, "SIGINT"}, Row{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(row.name);
        Temp_Dir dir;
        uint16_t pos_port = net_peer::Free_Port();
        std::string program = Place_Program(dir, pos_port);
        Running_Program run = Start_Program(dir, program);
        ASSERT_GT(run.pid, 0);
        // The listener is open once a connection is taken: the handlers were
        // installed before the configuration was read.
        int pos = -1;
        for (int i = 0; i < 250 && pos < 0; ++i) {
            pos = net_peer::Connect(pos_port);
            if (pos < 0) usleep(20000);
        }
        ASSERT_GE(pos, 0);
        kill(run.pid, row.number);
        int status = Wait_Exit(run.pid, 3000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        // The legacy program writes its lines to standard output.
        std::string text = Read_File(dir.File("Log/opi.log")) + Read_File(run.out_path);
        size_t stop = text.find(std::string("--- -- Stop Zanther (") + row.name + ")\n");
        ASSERT_NE(stop, std::string::npos) << text;
        EXPECT_NE(text.find("--- -- Zanther stopped\n", stop), std::string::npos) << text;
        char b;
        EXPECT_TRUE(net_peer::Readable(pos, 1000));
        EXPECT_LE(recv(pos, &b, 1, MSG_DONTWAIT), 0);
        close(pos);
    }
}

}  // namespace
