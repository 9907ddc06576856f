/*
 * Handles the terminal's print events: reads the receipt and its flags out of the event, decides
 * whether it is dropped, filed or sent to the POS printer, and tells the terminal how it went.
 * PrintReq acknowledges the event first; a path with nothing to wait for then answers through
 * Common_End, while a request sent to the POS leaves the answer to DevRes_Print when the device
 * response arrives. Both ways end in PrintRes, which answers only while
 * Dialog_Pending[DIALOG_PRINT] is set and clears it. The receipt text, the XML and the
 * Opi_Device_Request fields are shared work areas, so one print must be finished before the next
 * is read.
 */
#include "engine/print.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/receipts.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/fields.h"
#include "opi/amounts.h"
#include "opi/device_writers.h"
#include "opi/legacy_codepages.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "shell/pmg_note.h"

namespace {

// Work areas of one print event (one dialog at a time).
Text<Dravik_Max_Data + 7> Event_Field;
Text<Dravik_Max_Data> Receipt_Text;
// Holds Print_Xml_Max characters and the terminator. PrintReq treats a negative result of the
// writer as a request that does not fit, and then neither sends nor files it.
char Print_Xml[Print_Xml_Max + 1];
// A copy of its own, because the control bytes are stripped in place and Receipt_Text has to keep
// the receipt as it was received.
char Eod_Text[Dravik_Max_Data + 1];

bool Has(const char* text, const char* part) { return strstr(text, part) != nullptr; }

// Amount text in minor units, held within int32_t: "3000000000" becomes 2147483647. Text without
// leading digits gives 0, and reading stops at the first character that is not a digit.
int32_t Minor_Of(const char* text) {
    const long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Only logs. Without the customer flag a receipt counts as the merchant's, so "merch" is also what
// a type of 0 shows; an event without a type is logged apart, although PrintReq treats it as type
// 0 too.
void Log_Flags(int flags, bool present) {
    if (!present) {
        Dialog_Brief(" - NO TYPE");
        return;
    }
    Dialog_Brief(" #%d(%s", flags, (flags & Receipt_Customer) != 0 ? "cust" : "merch");
    if ((flags & Receipt_System) != 0) Dialog_Brief(",syst");
    if ((flags & Receipt_Signature) != 0) Dialog_Brief(",sign");
    if ((flags & Receipt_Part) != 0) Dialog_Brief(",part");
    if ((flags & Receipt_Error) != 0) Dialog_Brief(",error");
    Dialog_Brief(")");
}

// Fields A, E, K, T, s, N, a, r of the print event: logged, A and E kept
// for a payment-for-goods answer; the legacy program fills its extension
// slots from them and from P and V.
void Read_Print_Fields(const char* data, size_t length) {
    Text<14> a_amount, e_amount;
    Field_Get_N(data, length, 'A', a_amount, 14, true);
    Field_Get_N(data, length, 'E', e_amount, 14, true);
    if (!a_amount.empty()) Dialog_Brief("|A%s", a_amount.c_str());
    if (!e_amount.empty()) Dialog_Brief("|E%s", e_amount.c_str());
    Text<130> circuit;
    Field_Get_N(data, length, 'K', circuit, 130, true);
    if (!circuit.empty()) Dialog_Brief("|K%s", circuit.c_str());
    struct Short_Field {
        char letter;
        Text<61> value;
    } fields[] = {{'T', {}}, {'s', {}}, {'N', {}}, {'a', {}}, {'r', {}}};
    // Outside the legacy program these five are read for the log alone. The legacy branch below
    // also takes values from this array by position.
    for (Short_Field& f : fields) {
        Field_Get_N(data, length, f.letter, f.value, 61, true);
        if (!f.value.empty()) Dialog_Brief("|%c%s", f.letter, f.value.c_str());
    }
    if constexpr (Is_Legacy) {
        Opi_Device_Request_Area& d = Opi_Device_Request;
        // An absent amount is written as an amount of 0 here, whereas the other branch leaves the
        // answer's amount untouched when its field is absent.
        Minor_To_Amount(a_amount.empty() ? 0 : Minor_Of(a_amount.c_str()), d.ExtOriginalAmount);
        Minor_To_Amount(e_amount.empty() ? 0 : Minor_Of(e_amount.c_str()), d.ExtPaymentAmount);
        d.ExtCardCircuit = circuit.c_str();
        Text<61> pan, expiry;
        Field_Get_N(data, length, 'P', pan, 61, true);
        Field_Get_N(data, length, 'V', expiry, 61, true);
        // Removes the slashes in place: "12/25" becomes "1225". The write pointer never passes the
        // read pointer, so no character is overwritten before it is read.
        if (expiry_date == 1) {
            char* w = expiry.s;
            for (const char* r = expiry.s; *r != '\0'; ++r)
                if (*r != '/') *w++ = *r;
            *w = '\0';
        }
        d.ExtCardPAN = pan.c_str();
        d.ExtCardEXP = expiry.c_str();
        // Positions 3 and 4 are the letters a and r of the table above; reordering that table
        // would put wrong values into these two slots.
        d.ExtApprovalCode = fields[3].value.c_str();
        d.ExtResponseCode = fields[4].value.c_str();
    } else {
        // For these two request types A is stored as the discount and E as the amount paid. An
        // event without one of them keeps what Opi_Response already holds.
        const char* type = Opi_Request.RequestType.c_str();
        if (strcmp(type, "PaymentForGoods") == 0 || strcmp(type, "PaymentForGoodsWithDiscount") == 0) {
            if (!a_amount.empty()) Minor_To_Amount(Minor_Of(a_amount.c_str()), Opi_Response.DiscountAmount);
            if (!e_amount.empty()) Minor_To_Amount(Minor_Of(e_amount.c_str()), Opi_Response.PaymentAmount);
        }
    }
}

// The JSON of the event (GS J; the legacy program's FS J): paperCut and
// logoType.
void Read_Print_Json(const char* data, size_t length) {
    Text<520> json;
    if constexpr (Is_Legacy)
        SubField_Get_N(data, length, 'J', json, 520, true);
    else
        Group_Get_N(data, length, 'J', json, 520, true);
    // Without JSON both device fields keep their values. With JSON, Json_Value empties each one
    // first, so a name that is not found leaves its field empty.
    if (json.empty()) return;
    Dialog_Brief(" %s", json.c_str());
    Json_Value(json.c_str(), "paperCut", Opi_Device_Request.paperCut.s, Opi_Device_Request.paperCut.Capacity);
    Json_Value(json.c_str(), "logoType", Opi_Device_Request.ImageFile.s, Opi_Device_Request.ImageFile.Capacity);
}

// Immediate, Complete and the closing PaperCut by the receipt flags.
void Set_Print_Options(int flags) {
    Opi_Device_Request_Area& d = Opi_Device_Request;
    const bool urgent = (flags & (Receipt_System | Receipt_Signature | Receipt_Error)) != 0;
    const bool part = (flags & Receipt_Part) != 0;
    // Here each setting is a plain on/off switch, and Immediate is never set to "false".
    if constexpr (Is_Legacy) {
        if (print_immediate != 0 && urgent) d.Immediate = "true";
        if (print_complete != 0) d.Complete = part ? "false" : "true";
        if (print_paper_cut != 0) d.PaperCut = part ? "false" : "true";
        return;
    }
    // Here the settings are bit masks: for Immediate, bit 1 allows "true" on an urgent receipt and
    // bit 2 allows "false" on any other. With print_immediate 1 a signature receipt gets "true"
    // and a plain one leaves the field alone; with 3 the plain one gets "false".
    if (urgent) {
        if ((print_immediate & 1) != 0) d.Immediate = "true";
    } else if ((print_immediate & 2) != 0) {
        d.Immediate = "false";
    }
    // The same masks by completeness: bit 2 allows "false" for a partial receipt, bit 1 "true" for
    // a whole one. With print_paper_cut 2 a whole receipt therefore leaves PaperCut as it was.
    if (part) {
        if ((print_complete & 2) != 0) d.Complete = "false";
        if ((print_paper_cut & 2) != 0) d.PaperCut = "false";
    } else {
        if ((print_complete & 1) != 0) d.Complete = "true";
        if ((print_paper_cut & 1) != 0) d.PaperCut = "true";
    }
}

// The answer of every path that does not wait for the POS.
int Common_End(int code) {
    if (Device_Failed && pmg_msg != 0) Pmg_Note_Add("ERR_PRINT");
    // PrintReq cleared this flag at its start and PrintRes answers nothing without it, so it is
    // set just for the call that follows.
    Dialog_Pending[DIALOG_PRINT] = true;
    return PrintRes(code);
}

// An end-of-day or subtotal print into its file, control bytes removed (and
// in code page 852 for the legacy program under print_to_cp852).
int Print_Eod_File(int flags) {
    Text_Copy(Eod_Text, sizeof Eod_Text - 1, Receipt_Text.c_str());
    Strip_Print_Controls(Eod_Text);
    const char* text = Eod_Text;
    static char cp852[Dravik_Max_Data + 1];
    if constexpr (Is_Legacy) {
        if (print_to_cp852) {
            // A failed conversion writes no file at all; the terminal gets -1 instead of a file
            // with partly converted text.
            if (Cp1250_To_Cp852(Eod_Text, cp852, sizeof cp852) < 0) {
                Channel_Log("POS", "--", "ERROR CONVERT PRINT TO CP852\n");
                return Common_End(-1);
            }
            text = cp852;
        }
    }
    const int written = Print_To_File(text, flags, print_eod_dir.c_str(), PRINT_FILE_SERVICE);
    return Common_End(written == 1 ? 0 : -1);
}

// The request line of the POS side.
void Log_Print_Request(int print_type) {
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    Log_Line_Begin();
    if constexpr (Is_Legacy) {
        Log_Line_Add("%s <- %s %s", Time_Stamp(), Channel_Tag(Pos_Device_A), d.OutDeviceTarget.c_str());
        if (!d.Immediate.empty()) Log_Line_Add(" Immediate=%s", d.Immediate.c_str());
        Log_Line_Add(" #%d (%d)\n", print_type, Pos_Device_A);
    } else {
        Log_Line_Add("%s %s <- %s", Time_Stamp(), "POS", d.OutDeviceTarget.c_str());
        if (sequence_id) Log_Line_Add(" SequenceID=%s", d.SequenceID.c_str());
        if (!d.Immediate.empty()) Log_Line_Add(" Immediate=%s", d.Immediate.c_str());
        if (!d.Complete.empty()) Log_Line_Add(" Complete=%s", d.Complete.c_str());
        if (!d.PaperCut.empty()) Log_Line_Add(" PaperCut=%s", d.PaperCut.c_str());
        if (holvet_extension) Log_Line_Add(" <Holvet_Extension #%d>", print_type);
        Log_Line_Add("%s (%d)\n", "", Pos_Device_A);
    }
    Log_Line_Write();
}

// The device channel for the request; false (the device failed) when it
// does not open.
bool Print_Channel_Open() {
    if (Device_Channel_Open(DIALOG_PRINT)) return true;
    // Common_End reads this flag to decide on the "ERR_PRINT" note, so it must be set before the
    // caller ends the event.
    Device_Failed = true;
    return false;
}

// The request logged and sent on the device channel; the Opi_Send result.
int Print_Request_Send(int print_type) {
    // Logged before the send, so the log shows the request even when Opi_Send then fails.
    if (Pos_Log_Brief) Log_Print_Request(print_type);
    return Opi_Send(&Pos_Device_A, Print_Xml);
}

// The request went out: its answer is awaited under T3T.
int Print_Request_Sent(int sent) {
    Dialog_Wait_Begin(DIALOG_PRINT);
    Device_Channel_Close_After_Request(DIALOG_PRINT, true);
    if (timeout_opi_t3t > 0) Timer_Start(t_OpiT3T);
    return sent;
}

// The request to the POS printer on the device channel.
int Print_To_Pos(int print_type) {
    Timing_T0_Switch(true);
    if (!Print_Channel_Open()) return Common_End(-1);
    const int sent = Print_Request_Send(print_type);
    // Nothing went out, so no device response will come to end the print; the terminal is answered
    // at once.
    if (sent <= 0) {
        // The legacy program starts T3T also for a request that did not go out.
        if (Is_Legacy && timeout_opi_t3t > 0) Timer_Start(t_OpiT3T);
        return Common_End(-1);
    }
    // No Common_End here: the terminal must not be answered until the POS has reported on the
    // print, which DevRes_Print passes on.
    return Print_Request_Sent(sent);
}

// A plain merchant receipt that is not printed: under print_no_merchant in
// the legacy program, print_receipt 1 in the service.
bool Print_Merchant_Dropped(bool plain_merchant) {
    if constexpr (Is_Legacy) return print_no_merchant != 0 && plain_merchant;
    return print_receipt == 1 && plain_merchant;
}

// The POS's print result (0 success, -1 otherwise) with T3T stopped and T2
// restarted; false with its log line when no print is waiting.
bool Print_Response_Begin(int* code) {
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    // When no print is waiting, the caller's code stays unchanged and no timer is touched; both
    // callers then return 0 without answering the terminal.
    if (!Dialog_Pending[DIALOG_PRINT]) {
        Log_Printf("%s %s -> %s %s - NO PRINT WAITING (%d)\n", Time_Stamp(), "POS", "DeviceRes",
                   r.OutDeviceTarget.c_str(), Pos_Device_A);
        return false;
    }
    Timer_Stop(t_OpiT3T);
    if (timeout_opi_t2 > 0) Timer_Start(t_OpiT2);
    *code = r.OverallResult == "Success" && r.OutResult == "Success" ? 0 : -1;
    return true;
}

// Fields the POS left empty are skipped, so the line shows only what the response really carried.
void Log_Print_Response(int code) {
    if (!Pos_Log_Brief) return;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    Log_Line_Begin();
    Log_Line_Add("%s %s ->", Time_Stamp(), "POS");
    if (!r.OutDeviceTarget.empty()) Log_Line_Add(" %s", r.OutDeviceTarget.c_str());
    if (!r.SequenceID.empty()) Log_Line_Add(" SequenceID=%s", r.SequenceID.c_str());
    if (!r.OutResult.empty()) Log_Line_Add(" %s", r.OutResult.c_str());
    if (!r.OverallResult.empty()) Log_Line_Add(" %s", r.OverallResult.c_str());
    if (code != 0) Log_Line_Add(" - PRINTING ERROR");
    Log_Line_Add("%s (%d)\n", "", Pos_Device_A);
    Log_Line_Write();
}

// The legacy program's line names the two results as "out/overall".
void Legacy_Log_Print_Response(int code) {
    if (!Pos_Log_Brief) return;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    Log_Line_Begin();
    Log_Line_Add("%s -> %s %s %s/%s", Time_Stamp(), "POS", r.OutDeviceTarget.c_str(), r.OutResult.c_str(),
                 r.OverallResult.c_str());
    if (code != 0) Log_Line_Add(" - PRINTING ERROR");
    Log_Line_Add(" (%d)\n", Pos_Device_A);
    Log_Line_Write();
}

// The legacy program keeps the device channel open, has no T0 switch and
// does not restart T2 of the terminal.
int Legacy_DevRes_Print() {
    int code = 0;
    if (!Print_Response_Begin(&code)) return 0;
    Legacy_Log_Print_Response(code);
    const int result = PrintRes(code);
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    return result;
}

}  // namespace

// True for the error flag or for one of these titles anywhere in the text. The comparison is by
// bytes and case, so the receipt must still be in the single-byte code page it came in. A declined
// receipt is never a plain merchant receipt for PrintReq, which keeps it from being dropped by the
// merchant setting.
bool Receipt_Declined(const char* text, int receipt_flags) {
    // The second title is split into two literals on purpose: a hex escape takes every hex digit
    // that follows, so "\x8AEN" would be read as the escape \x8AE. The same holds for the split
    // titles in Receipt_End_Of_Day.
    return (receipt_flags & Receipt_Error) != 0 || Has(text, "ZAM\xCDTNUT\xC1 TRANSAKCE") ||
           Has(text, "ZRU\x8A" "EN\xC1 TRANSAKCE") || Has(text, "TRANSACTION DECLINED");
}

// Looks for a title anywhere in the text, with exact case and bytes. PrintReq asks only when
// Print_Eod_Rule already holds, so a match by itself sends nothing to a file.
bool Receipt_End_Of_Day(const char* text) {
    static const char* const texts[] = {"Uz\xE1v\xECrka", "Uz\xE1vierka", "Close batch",
                                        "Mezisou\xE8" "et", "Medzis\xFA\xE8" "et", "Subtotal"};
    for (const char* t : texts)
        if (Has(text, t)) return true;
    return false;
}

// Builds the number from 1 (merchant) or 2 (customer), the signature bit, and a base of 16 or 128.
// Under opi_recode 1 a declined receipt loses its signature bit; under 2 it keeps it and gains 4.
// The base 16 is used only for an error receipt under opi_recode 0. So a declined customer receipt
// without signature under 2 gives 2 + 4 + 128 = 134, and a merchant error receipt without
// signature under 0 gives 1 + 16 = 17.
int Print_Type_Number(int receipt_flags, bool declined, int opi_recode) {
    int type = (receipt_flags & Receipt_Customer) != 0 ? 2 : 1;
    const int signature = receipt_flags & Receipt_Signature;
    if (opi_recode == 1) {
        if (!declined) type += signature;
    } else if (opi_recode == 2) {
        if (declined) type += 4;
        type += signature;
    } else {
        type += signature;
    }
    type += (receipt_flags & Receipt_Error) != 0 && opi_recode == 0 ? 16 : 128;
    return type;
}

// The value that means "file even with the POS open" differs: 2 in the legacy program, 1 in the
// service. Other nonzero values use the file only while the POS is closed. With the setting at 1
// and the POS open, the service files the receipt and the legacy program does not.
bool Print_File_Rule(bool pos_main_open) {
    if constexpr (Is_Legacy) return REDIRECT_PRINT2FILE == 2 || (REDIRECT_PRINT2FILE != 0 && !pos_main_open);
    return REDIRECT_PRINT2FILE == 1 || (REDIRECT_PRINT2FILE != 0 && !pos_main_open);
}

// Unlike Print_File_Rule, the service accepts only 1 (in any case) and 2 (POS closed) here; a 3
// files nothing, while in the legacy program a 3 still files when the POS is closed.
bool Print_Eod_Rule(bool pos_main_open) {
    if constexpr (Is_Legacy) return print_file_eod == 2 || (print_file_eod != 0 && !pos_main_open);
    return print_file_eod == 1 || (print_file_eod == 2 && !pos_main_open);
}

// Each path acknowledges the event exactly once, before its result or the request to the POS goes
// out; a new early exit has to keep that order. The returned value is that of the last send, or 0
// when no answer was sent.
int PrintReq(const char* data, size_t length) {
    if (Eft_Log_Brief) Dialog_Log_Begin("PrintReq");
    Dialog_Pending[DIALOG_PRINT] = false;
    Field_Get(data, length, 'e', Event_Field, true);
    if (Event_Field.empty()) {
        Dialog_Brief_End(" - NO DATA");
        Event_Ack(false);
        return Common_End(-1);
    }
    const size_t e_len = Event_Field.size();
    Text<10> type_text;
    const bool typed = SubField_Get_N(Event_Field.c_str(), e_len, 't', type_text, 10, true) > 0;
    // A missing type becomes 0, the same as a plain merchant receipt, so such a receipt can be
    // dropped by the merchant setting unless it is declined.
    const int flags = typed ? atoi(type_text.c_str()) : 0;
    Log_Flags(flags, typed);
    SubField_Get(Event_Field.c_str(), e_len, 'T', Receipt_Text, true);
    if (Receipt_Text.empty()) {
        Dialog_Brief_End(" - NO RECEIPT");
        Event_Ack(false);
        return Common_End(-1);
    }
    const bool pos_open = Pos_Main != 0;
    const bool to_file = Print_File_Rule(pos_open);
    const bool eod_file = Print_Eod_Rule(pos_open) && Receipt_End_Of_Day(Receipt_Text.c_str());
    // There is nowhere to print to: the receipt's text goes to the log and the terminal is told
    // the print failed.
    if (!pos_open && !to_file && !eod_file) {
        if (Eft_Log_Brief) {
            Log_Line_Add(" - %s CLOSED (%d)\n", "POS", Eft_Link);
            Log_Line_Write();
        }
        Log_Text_Lines(Receipt_Text.c_str());
        Event_Ack(false);
        return Common_End(-1);
    }
    const bool declined = Receipt_Declined(Receipt_Text.c_str(), flags);
    Dialog_Brief(" ");
    Read_Print_Fields(data, length);

    const bool plain_merchant = flags == 0 && !declined;
    if (Print_Merchant_Dropped(plain_merchant)) {
        Dialog_Brief_End(Log_Wording(" - NO PRINT FOR MERCHANT", " NO PRINT"));
        Log_Text_Lines(Receipt_Text.c_str());
        Event_Ack(false);
        // A receipt dropped by a setting is reported as 0, a success, so the terminal does not see
        // a printing error. The print_no exit below does the same.
        return Common_End(0);
    }
    Read_Print_Json(data, length);

    Opi_Device_Request_Area& d = Opi_Device_Request;
    d.OutDeviceTarget = printer_receipt && (flags & Receipt_Customer) != 0 ? "PrinterReceipt" : "Printer";
    const int print_type = Print_Type_Number(flags, declined, print_opi_recode);
    d.ExtPrintType.format("%d", print_type);
    Set_Print_Options(flags);

    if (print_no > 0) {
        Dialog_Brief_End(" - NO PRINT");
        if (print_no == 2) Log_Text_Lines(Receipt_Text.c_str());
        Event_Ack(false);
        return Common_End(0);
    }
    Dialog_Brief_End("");
    if (Pos_Log_Brief || !pos_open) Log_Text_Lines(Receipt_Text.c_str());
    Event_Ack(false);
    if (to_file || eod_file) Channel_Log("POS", "--", "Print to file\n");
    // Tested before to_file, so when both rules hold, an end-of-day receipt goes to its own
    // directory as plain text and not as XML. No XML is built and no sequence number is used for
    // it.
    if (eod_file) return Print_Eod_File(flags);

    // Taken only now, after the exits for dropped receipts, so that those use up no number, and
    // before the XML is written.
    if constexpr (!Is_Legacy)
        if (sequence_id) d.SequenceID.format("%u", Sequence_Next());
    if (DevReq_Write_Print(Receipt_Text.c_str(), Print_Xml, flags, sizeof Print_Xml) < 0) {
        // Never sent or filed cut: the terminal is told the print failed.
        Channel_Log("POS", "--", "ERROR PRINT REQUEST LONGER THAN %zu BYTES, NOT SENT\n", Print_Xml_Max);
        return Common_End(-1);
    }
    // The file receives the complete XML request that the printer would have got, not the bare
    // receipt text.
    if (to_file) {
        const int written = Print_To_File(Print_Xml, flags, print_file_dir.c_str(), PRINT_FILE_RECEIPT);
        return Common_End(written == 1 ? 0 : -1);
    }
    return Print_To_Pos(print_type);
}

int PrintRes(int code) {
    // One answer per print event: a late DeviceResponse after the expiry of
    // t_OpiT3T has answered finds nothing pending.
    if (!Dialog_Pending[DIALOG_PRINT]) return 0;
    // Cleared before the link is checked: with the terminal gone the print is still over, and a
    // later device response finds nothing to answer.
    Dialog_Pending[DIALOG_PRINT] = false;
    Timer_Stop(t_OpiT3T);
    if (Eft_Link == 0) return 0;
    if (Eft_Log_Brief) Log_Form_Channel_Line("EFT", "<-", Eft_Link, "%s #%d", "PrintRes", code);
    // Room for the longest int: "-2147483648" has 11 characters, and the terminator makes 12.
    char code_text[12];
    Text_Format(code_text, sizeof code_text - 1, "%d", code);
    return Event_Res_Send('T', "", code_text, true, Event_Res_Mode::Send_Wait);
}

int DevRes_Print() {
    if constexpr (Is_Legacy) return Legacy_DevRes_Print();
    int code = 0;
    // Must come first: it checks that a print is waiting and fills code. The flag itself stays set
    // until PrintRes clears it, so PrintRes can still answer.
    if (!Print_Response_Begin(&code)) return 0;
    Log_Print_Response(code);
    Device_Channel_Close_After_Response(DIALOG_PRINT);
    if (scan >= 3) Timing_T0_Switch(false);
    const int result = PrintRes(code);
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    // Started only when the answer went out and the POS is connected, and only from zero, so a
    // timer already set is not started afresh.
    if (result > 0 && Pos_Main != 0 && timeout_eft_t2 > 0 && t_EftT2 == 0) Timer_Start(t_EftT2);
    return result;
}

// A small search rather than a JSON parser: finds the name, takes what lies between the next colon
// and the following comma or brace, and reduces it to true, false or the quoted text. In
// {"paperCut":true,"logoType":"a"} paperCut gives "true" and logoType gives "a". A value of
// another kind, such as a bare number, returns false, and out is then empty.
bool Json_Value(const char* json, const char* name, char* out, size_t cap) {
    if (cap > 0) out[0] = '\0';
    if (json == nullptr || name == nullptr || name[0] == '\0' || cap == 0) return false;
    char copy[264];
    // The value is cut off by writing a terminator into the text, so the work is done on a copy
    // and the caller's JSON stays whole for the next name.
    Text_Copy(copy, sizeof copy - 1, json);
    char* at = strstr(copy, name);
    if (at == nullptr) return false;
    char* colon = strchr(at + strlen(name), ':');
    if (colon == nullptr) return false;
    char* value = colon + 1;
    char* end = strchr(value, ',');
    // The last member has no comma after it, so its value ends at the closing brace.
    if (end == nullptr) end = strchr(value, '}');
    if (end != nullptr) *end = '\0';
    const size_t keep = cap < 60 ? cap : 60;
    // Tested before the quotes, so a quoted "true" gives the same result as a bare one.
    if (strstr(value, "true") != nullptr) return Text_Copy(out, keep, "true"), true;
    if (strstr(value, "false") != nullptr) return Text_Copy(out, keep, "false"), true;
    const char* open = strchr(value, '"');
    const char* close = open != nullptr ? strchr(open + 1, '"') : nullptr;
    if (close == nullptr) return false;
    Text_Copy_N(out, keep, open + 1, static_cast<size_t>(close - open - 1));
    return true;
}

// Eod_Text is left out because Print_Eod_File fills it anew before reading it.
void Print_Reset() {
    Event_Field.clear();
    Receipt_Text.clear();
    Print_Xml[0] = '\0';
}
