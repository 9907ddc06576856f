// The POS request's record: who may be answered, and where the terminal's
// result goes, asked of the record alone.
#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"
#include "engine/pos_request.h"
#include "engine/pos_send.h"
#include "engine/transaction_state.h"
#include "opi/opi_message.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

class Pos_Request : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

// The request accepted on the open connection carries its connection and
// header; the full answer ends it, the short answer of an abort does not.
TEST_F(Pos_Request, TheFullAnswerEndsTheRequestTheShortOneLeavesIt) {
    Pos_Peer pos;
    Opi_Request.RequestType = "CardPayment";
    Opi_Request.RequestID = "7";
    Pos_Request_Accepted();
    EXPECT_EQ(Waiting_Request.request_type, "CardPayment");
    EXPECT_EQ(Waiting_Request.request_id, "7");
    EXPECT_EQ(Waiting_Request.connection, Pos_Connection_Now());
    EXPECT_TRUE(Pos_Request_Waits());
    EXPECT_EQ(Pos_Result_Goes(), Pos_Result_Way::Send);
    EXPECT_GT(Pos_Answer_Local("Aborted", nullptr, Answer_Close::Keep, false, Answer_Form::Short), 0);
    EXPECT_TRUE(Waiting_Request.waiting);
    EXPECT_FALSE(pos.Read_Document().empty());
    EXPECT_GT(Pos_Answer_Local("Failure", "-1", Answer_Close::Keep, true), 0);
    EXPECT_FALSE(Waiting_Request.waiting);
    EXPECT_TRUE(Waiting_Request.answered_without_result);
    EXPECT_FALSE(Pos_Request_Waits());
    EXPECT_EQ(Pos_Result_Goes(), Pos_Result_Way::Answered_Already);
}

// A close of the connection while the request waits loses it: nothing is
// answered to the connection that comes next, whatever it sends.
TEST_F(Pos_Request, ARequestOfALostConnectionIsAnsweredNowhere) {
    {
        Pos_Peer pos;
        Opi_Request.RequestType = "CardPayment";
        Pos_Request_Accepted();
        Pos_Main = 0;
        EXPECT_TRUE(Pos_Main_Closed_With_Request());
    }
    EXPECT_EQ(Pos_Result_Goes(), Pos_Result_Way::Pos_Closed);
    Pos_Peer anew;
    EXPECT_FALSE(Pos_Request_Here());
    EXPECT_FALSE(Pos_Request_Waits());
    EXPECT_EQ(Pos_Result_Goes(), Pos_Result_Way::Connection_Lost);
}

// An answer meant for the request being handled goes to the record only
// when that record is it (the request area holds its number), still waits,
// and came on the connection open now. The header does not name it: a retry
// under the same RequestType and RequestID is another request.
TEST_F(Pos_Request, TheWaitingRecordIsTheHandledRequestOnlyByItsNumber) {
    Pos_Peer pos;
    Opi_Request.RequestType = "AbortRequest";
    Opi_Request.RequestID = "78";
    Pos_Request_Accepted();
    EXPECT_NE(Waiting_Request.number, 0u);
    EXPECT_EQ(Waiting_Request.number, Opi_Request.Record_Number);
    EXPECT_TRUE(Handled_Request_Waits_Here());
    static Opi_Request_Area first;
    first = Opi_Request;
    Pos_Request_Accepted();  // the retry
    EXPECT_NE(Waiting_Request.number, first.Record_Number);
    EXPECT_TRUE(Handled_Request_Waits_Here());
    Opi_Request = first;  // the first attempt's areas, under the same header
    EXPECT_FALSE(Handled_Request_Waits_Here());
    Opi_Request.Record_Number = Waiting_Request.number;
    Opi_Request.RequestID = "79";
    EXPECT_TRUE(Handled_Request_Waits_Here());
    Waiting_Request.waiting = false;
    EXPECT_FALSE(Handled_Request_Waits_Here());
    Waiting_Request.waiting = true;
    Pos_Main = 0;
    Pos_Main_Closed_With_Request();
    EXPECT_FALSE(Handled_Request_Waits_Here());
}

}  // namespace
