/*
 * Exercises the table that maps small channel numbers to descriptors, together with the lookups
 * and error-number mappings around it. Every test starts from Reset_All followed by Net_Start, so
 * slot numbers can be predicted from 1 upward. The role variables, such as Eft_Com and Eft_Link,
 * are shared globals: tests fill them directly or through net_peer::Open_Role, then watch how the
 * Channel_ functions find, tag and zero them. Closing a channel by one variable must also clear
 * its other holders, otherwise a reused number would still be reached through an old role.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "channels/channels.h"
#include "platform/error_text.h"
#include "legacy/variant.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"

namespace {

class Channel_Table_Test : public ::testing::Test {
protected:
    // Net_Start keeps channels that are already open, so the reset has to come first for slot 1 to
    // be free.
    void SetUp() override {
        Reset_All();
        ASSERT_EQ(Net_Start(), 1);
    }
    void TearDown() override { Reset_All(); }
};

TEST_F(Channel_Table_Test, SlotsAreHandedOutLowestFirstAndReused) {
    int fds[Channel_Max];
    for (int i = 0; i < Channel_Max; ++i) {
        fds[i] = Plat_Tcp_Socket();
        ASSERT_GE(fds[i], 0);
        // Slot i is published as channel i + 1, which leaves 0 to mean "no channel" in variables
        // and return values.
        EXPECT_EQ(Channel_Add_Socket(fds[i]), i + 1);
    }
    // Full: a further registration changes nothing.
    int extra = Plat_Tcp_Socket();
    EXPECT_EQ(Channel_Free_Slot(), 0);
    EXPECT_EQ(Channel_Add_Socket(extra), 0);
    EXPECT_EQ(Channel_Add_Handle(extra), 0);
    // The refused calls must not have overwritten a slot, so each channel is compared with the
    // descriptor it was given.
    for (int i = 0; i < Channel_Max; ++i) EXPECT_EQ(Channel_Socket(i + 1), fds[i]);

    Channel five = 5;
    // Closing channel 5 makes the only gap in a full table, so the next registration has to land
    // on 5. The call takes the variable's address because it also zeroes the variable.
    EXPECT_EQ(Channel_Close(&five), 1);
    EXPECT_EQ(five, 0);
    EXPECT_EQ(Channel_Type_Of(5), CHANNEL_FREE);
    EXPECT_EQ(Channel_Socket(5), Invalid_Handle);
    EXPECT_EQ(Channel_Add_Handle(extra), 5);
    // The reused slot takes its type from the new registration. It was a socket slot and is now
    // COMM, so Channel_Socket refuses it although a descriptor is stored there.
    EXPECT_EQ(Channel_Type_Of(5), COMM);
    EXPECT_EQ(Channel_Handle(5), extra);
    EXPECT_EQ(Channel_Socket(5), Invalid_Handle);
}

TEST_F(Channel_Table_Test, ReplaceSocketOnlyOnSocketSlots) {
    int a = Plat_Tcp_Socket();
    int b = Plat_Tcp_Socket();
    // The type follows the call that registers the descriptor, not the descriptor itself: a is a
    // TCP socket, yet its slot counts as COMM and cannot take a replacement socket.
    Channel comm = Channel_Add_Handle(a);
    EXPECT_EQ(Channel_Replace_Socket(comm, b), 0);
    EXPECT_EQ(Channel_Handle(comm), a);
    EXPECT_EQ(Channel_Replace_Socket(9, b), 0);  // free slot
    EXPECT_EQ(Channel_Type_Of(9), CHANNEL_FREE);
    Channel sock = Channel_Add_Socket(b);
    int c = Plat_Tcp_Socket();
    EXPECT_EQ(Channel_Replace_Socket(sock, c), sock);
    EXPECT_EQ(Channel_Socket(sock), c);
    // After the replacement no slot holds b, so the test closes it itself.
    Plat_Fd_Close(b);
}

TEST_F(Channel_Table_Test, NumbersOutsideTheTableAreRefused) {
    // Both edges are covered: 0 and -1 below the first channel, 15 and 1000 beyond the last.
    for (Channel ch : {-1, 0, 15, 1000}) {
        EXPECT_FALSE(Channel_Valid(ch));
        EXPECT_EQ(Channel_Handle(ch), Invalid_Handle) << ch;
        EXPECT_EQ(Channel_Socket(ch), Invalid_Handle) << ch;
        EXPECT_EQ(Channel_Replace_Socket(ch, 3), 0) << ch;
        EXPECT_STREQ(Channel_Tag(ch), "???") << ch;
        EXPECT_EQ(Channel_Var_Of(ch), nullptr) << ch;
    }
    Log_Capture log;
    Channel big = 15;
    EXPECT_EQ(Channel_Close(&big), 0);
    // The variable is zeroed even though the close failed, so a bad number does not stay behind in
    // it.
    EXPECT_EQ(big, 0);
    EXPECT_NE(log.Text().find("ERROR CLOSE HANDLE FD #15 (15)"), std::string::npos);
}

TEST_F(Channel_Table_Test, TagsAndVariableLookup) {
    struct Case {
        Channel* var;
        const char* tag;
    } cases[] = {
        {&Eft_Com, "EFT"},  {&Eft_Listen, "EFT"}, {&Eft_Client, "EFT"},   {&Eft_Link, "EFT"},
        {&Pos_Listen, "POS"}, {&Pos_Main, "POS"}, {&Pos_Device_A, "POS"}, {&Pmg_Link, "PMG"},
    };
    // The eight variables get the numbers 1 to 8, one each, so a lookup by number has a single
    // match. No slot is opened, which shows that tags and lookups depend on the variables alone.
    Channel n = 1;
    for (const Case& c : cases) {
        *c.var = n;
        EXPECT_STREQ(Channel_Tag(n), c.tag);
        EXPECT_STREQ(Channel_Var_Tag(c.var), c.tag);
        EXPECT_EQ(Channel_Var_Of(n), c.var);
        ++n;
    }
    // Channel_Var_Tag goes by the variable's address, not its value: other holds 3, the same
    // number as Eft_Client, and still has no tag.
    Channel other = 3;
    EXPECT_STREQ(Channel_Var_Tag(&other), "???");
    EXPECT_STREQ(Channel_Var_Tag(nullptr), "???");
    EXPECT_STREQ(Channel_Tag(12), "???");
    EXPECT_EQ(Channel_Var_Of(12), nullptr);

    // A serial terminal's port is held by Eft_Com and Eft_Link; a CLIENT
    // terminal's connection by Eft_Client and Eft_Link: the link wins.
    Eft_Link = Eft_Com;
    EXPECT_EQ(Channel_Var_Of(Eft_Com), &Eft_Link);
    Eft_Link = Eft_Client;
    EXPECT_EQ(Channel_Var_Of(Eft_Client), &Eft_Link);
    EXPECT_STREQ(Channel_Tag(Eft_Client), "EFT");
}

TEST_F(Channel_Table_Test, ClosingZeroesEveryVariableHoldingTheChannel) {
    // Serial terminal: Eft_Com and Eft_Link share the port.
    int far1 = net_peer::Open_Role(&Eft_Com, true);
    Eft_Link = Eft_Com;
    // Saved before the close zeroes Eft_Com, because the later steps check that the same number
    // comes back.
    Channel port = Eft_Com;
    EXPECT_EQ(Channel_Close(&Eft_Com), 1);
    EXPECT_EQ(Eft_Com, 0);
    EXPECT_EQ(Eft_Link, 0);

    // CLIENT terminal closed through its link.
    int far2 = net_peer::Open_Role(&Eft_Client);
    EXPECT_EQ(Eft_Client, port);  // the number is handed out again
    Eft_Link = Eft_Client;
    EXPECT_EQ(Channel_Close(&Eft_Link), 1);
    EXPECT_EQ(Eft_Client, 0);
    EXPECT_EQ(Eft_Link, 0);

    // A new channel on the same number is not reached through a stale role.
    int far3 = net_peer::Open_Role(&Pos_Main);
    EXPECT_EQ(Pos_Main, port);
    // If Eft_Client or Eft_Link still held the old number, this lookup could answer "EFT" for a
    // channel that now belongs to Pos_Main.
    EXPECT_STREQ(Channel_Tag(Pos_Main), "POS");
    EXPECT_EQ(Channel_Var_Of(Pos_Main), &Pos_Main);
    for (int fd : {far1, far2, far3}) Plat_Fd_Close(fd);
}

TEST_F(Channel_Table_Test, CloseOfAClosedVariableIsLogged) {
    Log_Capture log;
    Channel none = 0;
    EXPECT_EQ(Channel_Close(&none), 0);
    // The two variants order a log line differently: the legacy one puts the marker before the
    // tag, the other puts the tag first.
    std::string want = Is_Legacy ? "== ??? ERROR CLOSE HANDLE FD #0 (0)\n" : "??? == ERROR CLOSE HANDLE FD #0 (0)\n";
    EXPECT_NE(log.Text().find(want), std::string::npos) << log.Text();
}

TEST_F(Channel_Table_Test, ErrorTexts) {
    EXPECT_STREQ(Error_Text(10054), "CONNECTION RESET BY PEER");
    EXPECT_STREQ(Error_Text(10060), "CONNECTION TIMED OUT");
    EXPECT_STREQ(Error_Text(0), "?");
    // A number without an entry gives "?" and never a null pointer, so callers can print the
    // result directly.
    EXPECT_STREQ(Error_Text(10055), "?");
    EXPECT_STREQ(Error_Text(1167), Is_Legacy ? "?" : "DEVICE NOT CONNECTED");
    // Wsa_Error_Text takes no argument; it formats the stored last error as "#number - text", so
    // the number has to be set first.
    Plat_Set_Last_Error(10061);
    EXPECT_STREQ(Wsa_Error_Text(), "#10061 - CONNECTION REFUSED");
    Plat_Set_Last_Error(0);
    EXPECT_STREQ(Wsa_Error_Text(), "#0 - ?");
}

TEST_F(Channel_Table_Test, SocketErrnoMapping) {
    // Several errno values may share one code. EAGAIN maps to 10060 like ETIMEDOUT, because a
    // socket with a send or receive time-out reports its expiry as EAGAIN; EPIPE maps to 10054
    // like ECONNRESET.
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {
        {ECONNRESET, 10054}, {ECONNREFUSED, 10061}, {ECONNABORTED, 10053}, {ETIMEDOUT, 10060},
        {EAGAIN, 10060},     {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065}, {ENOTCONN, 10057},   {ENOTSOCK, 10038},     {EINPROGRESS, 10036},
        {EISCONN, 10056},    {EMFILE, 10024},       {EBADF, 10009},        {EINVAL, 10022},
        {EACCES, 10013},     {EPIPE, 10054},        {ENETDOWN, 10050},     {EHOSTDOWN, 10064},
    };
    for (const Case& c : cases) EXPECT_EQ(Plat_Net_Map_Errno(c.err), c.code) << "errno " << c.err;
    // The general mapping learns the socket-only values and keeps the file
    // meaning of the shared ones.
    EXPECT_EQ(Plat_Map_Errno(ECONNRESET), 10054u);
    EXPECT_EQ(Plat_Map_Errno(ECONNREFUSED), 10061u);
    // The same errno differs by mapping: EACCES is 5 here but 10013 for sockets, and EBADF is 6
    // here but 10009.
    EXPECT_EQ(Plat_Map_Errno(EACCES), 5u);
    EXPECT_EQ(Plat_Map_Errno(EBADF), 6u);
}

TEST_F(Channel_Table_Test, Ipv4TextsOnly) {
    uint32_t a = 0;
    EXPECT_TRUE(Plat_Ipv4_Parse("127.0.0.1", &a));
    // The parser is stricter than inet_aton, which accepts short forms such as "1.2.3" and
    // hexadecimal parts such as "0x7f.0.0.1". A trailing blank is refused too.
    for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "0x7f.0.0.1"})
        EXPECT_FALSE(Plat_Ipv4_Parse(bad, &a)) << bad;
}

}  // namespace

namespace {

TEST_F(Channel_Table_Test, StartingAgainKeepsOpenChannels) {
    int far = net_peer::Open_Role(&Pos_Main);
    Channel ch = Pos_Main;
    int fd = Channel_Socket(ch);
    ASSERT_EQ(Net_Start(), 1);
    EXPECT_EQ(Channel_Type_Of(ch), SOCKET);
    EXPECT_EQ(Channel_Socket(ch), fd);
    // The next free slot lies just after ch, so the second start neither emptied the slot nor
    // registered anything new.
    EXPECT_EQ(Channel_Free_Slot(), ch + 1);
    Plat_Fd_Close(far);
}

}  // namespace
