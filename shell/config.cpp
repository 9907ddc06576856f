#include "shell/config.h"

#include <array>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <strings.h>
#include <iterator>

#include "platform/error_text.h"
#include "shell/key_text.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/version.h"
#include "shell/pmg_note.h"
#include "shell/gateway_choice.h"

static_assert(sizeof(long) == sizeof(int64_t), "log_size is read as a 64-bit number");

namespace {

// ---- Row builders (constant, so the table is ready before any start-up code) ----

constexpr Setting_Row Base(const char* key, Setting_Type type, void* target, size_t cap, int64_t def,
                           const char* def_text) {
    return Setting_Row{key,     type, type, FOR_BOTH, ROLE_PLAIN, 0, target, cap, nullptr, def, def,
                       def_text, def_text, 0, -1, false};
}
constexpr Setting_Row Flag(const char* key, bool& v, bool def) { return Base(key, SET_FLAG, &v, 0, def, nullptr); }
constexpr Setting_Row Int(const char* key, int32_t& v, int32_t def) {
    return Base(key, SET_INT, &v, 0, def, nullptr);
}
constexpr Setting_Row Long(const char* key, long& v, long def) { return Base(key, SET_LONG, &v, 0, def, nullptr); }
constexpr Setting_Row Port(const char* key, uint16_t& v, uint16_t def) {
    return Base(key, SET_PORT, &v, 0, def, nullptr);
}
constexpr Setting_Row Int16(const char* key, int16_t& v, int16_t def) {
    return Base(key, SET_INT16, &v, 0, def, nullptr);
}
template <size_t N>
constexpr Setting_Row Word(const char* key, Text<N>& v, const char* def) {
    return Base(key, SET_TEXT, v.s, N, 0, def);
}

}  // namespace

// The order of the rows is the order in which the legacy program reads its
// keys, one pass per key; where two keys share a value the later row wins
// there. The service reads the file once, in file order, so the order does
// not matter to it.
extern constinit const Setting_Row Settings_Table[] = {
    // Terminal link and channels.
    Word("eft_port", eft_port, "LAN").Legacy_Text("usb").Role(ROLE_EFT_PORT),
    Word("eft_ip_addr", eft_ip_addr, "").Legacy_Text("127.0.0.1"),
    Port("eft_ip_port", eft_ip_port, 11146),
    Int("com_speed", eft_speed, 57600).Alias_Of("eft_speed").Legacy_Only(),
    Int("eft_speed", eft_speed, 57600),
    Int("eft_codepage", eft_codepage, 0).Main_Only(),
    Flag("com_purge", com_purge, false),
    Int("com_restart", com_restart, 0),
    Int("dtr_rts", dtr_rts, 0).Legacy_Only(),
    Word("usb_ser", usb_ser, "usbser").Role(ROLE_USB),
    Int("keep_alive", keep_alive, 0),
    Int("keep_alive_send", keep_alive_send, 0).Legacy_Only(),
    Int("keep_alive_nak", keep_alive_nak, 2).Legacy_Only(),
    Flag("eft_get_info", eft_get_info, false),
    Int("ack_delay", ack_delay, 0),
    Int("timeout_resp", timeout_resp, 10000),
    Int("timeout_rw_com", timeout_rw_com, 1000),
    Int("timeout_rw_lan", timeout_rw_lan, 1000),
    Int("read_total_timeout", read_total_timeout, 20).Main_Only(),
    Int("timeout_usb_on", timeout_usb_on, 60),
    Int("timeout_usb_off", timeout_usb_off, 15),
    Int("timeout_trn_req", timeout_trn_req, 5),
    Flag("abort_message", abort_message, false),
    Int("abort_request", abort_request, 1).Legacy_Default(0).One_Of(0, 2).Or_Below().Legacy_Only(),
    Int("timeout_ack", timeout_ack, 15),
    Int("timeout_eft_t0", timeout_eft_t0, 30),
    Int("timeout_eft_t1", timeout_eft_t1, 180),
    Int("timeout_eft_t2", timeout_eft_t2, 90),
    Int("MAX_TIME_NO_MESSAGE", MAX_TIME_NO_MESSAGE, 600),
    Int("zanther_id", zanther_id, 1),

    // Payment gateways.
    Word("pmg_addr_0", pmg_addr[0], "").Role(ROLE_PMG_ADDR, 0).Main_Only(),
    Word("pmg_addr_1", pmg_addr[1], "").Role(ROLE_PMG_ADDR, 1).Main_Only(),
    Word("pmg_addr_2", pmg_addr[2], "").Role(ROLE_PMG_ADDR, 2).Main_Only(),
    Word("pmg_addr_3", pmg_addr[3], "").Role(ROLE_PMG_ADDR, 3).Main_Only(),
    Port("pmg_port_0", pmg_port[0], 0).Role(ROLE_PMG_PORT, 0).Main_Only(),
    Port("pmg_port_1", pmg_port[1], 0).Role(ROLE_PMG_PORT, 1).Main_Only(),
    Port("pmg_port_2", pmg_port[2], 0).Role(ROLE_PMG_PORT, 2).Main_Only(),
    Port("pmg_port_3", pmg_port[3], 0).Role(ROLE_PMG_PORT, 3).Main_Only(),
    Word("remoteIP_0", remoteIP[0], "127.0.0.1").Role(ROLE_PMG_ADDR, 0).Legacy_Only(),
    Word("remoteIP_1", remoteIP[1], "127.0.0.1").Role(ROLE_PMG_ADDR, 1).Legacy_Only(),
    Word("remoteIP_2", remoteIP[2], "127.0.0.1").Role(ROLE_PMG_ADDR, 2).Legacy_Only(),
    Word("remoteIP_3", remoteIP[3], "127.0.0.1").Role(ROLE_PMG_ADDR, 3).Legacy_Only(),
    Port("remotePort_0", remotePort[0], 11142).Role(ROLE_PMG_PORT, 0).Legacy_Only(),
    Port("remotePort_1", remotePort[1], 11142).Role(ROLE_PMG_PORT, 1).Legacy_Only(),
    Port("remotePort_2", remotePort[2], 11142).Role(ROLE_PMG_PORT, 2).Legacy_Only(),
    Port("remotePort_3", remotePort[3], 11142).Role(ROLE_PMG_PORT, 3).Legacy_Only(),
    Int("pmg_tls", pmg_tls, 0).Main_Only(),
    Int("pmg_ssl", pmg_tls, 0).Alias_Of("pmg_tls").Role(ROLE_COM_USB),
    Word("ssl_cert", ssl_cert, "").Role(ROLE_COM_USB),
    Int("timeout_connect", timeout_connect, 3).Main_Only(),
    Int("tmt_pmg_rw", tmt_pmg_rw, 10000),
    Int("pmg_pre_open", pmg_pre_open, 0).One_Of(0, 2).Main_Only(),
    Int("timeout_pmg_preopen", timeout_pmg_preopen, 25).Main_Only(),
    Flag("pmg_can", pmg_can, false).Main_Only(),
    Int("pmg_auto_nak", pmg_auto_nak, 0).Main_Only(),
    Int("pmg_auto_can", pmg_auto_can, 0).Main_Only(),
    Flag("pmg_resp_close", pmg_resp_close, false).Main_Only(),

    // POS connection and device dialogs.
    Word("pos_main_addr", pos_main_addr, "").Main_Only(),
    Word("opi_main_addr", pos_main_addr, "").Alias_Of("pos_main_addr").Main_Only(),
    Port("pos_main_port", pos_main_port, 11143),
    Port("opi_main_port", pos_main_port, 11143).Alias_Of("pos_main_port"),
    Port("pos_device_port", pos_device_port, 11144),
    Port("opi_device_port", pos_device_port, 11144).Alias_Of("pos_device_port"),
    Flag("opi_req_reopen", opi_req_reopen, false).Main_Only(),
    Flag("trn_req_reopen", trn_req_reopen, false).Legacy_Only(),
    Int("opi_res_close", opi_res_close, 0).Main_Only(),
    Int("TrnResClose", TrnResClose, 0).Legacy_Only(),
    Int("opi_close_delay", opi_close_delay, 0).Main_Only(),
    Int("timeout_opi_t0", timeout_opi_t0, 5),
    Int("timeout_opi_t1", timeout_opi_t1, 180),
    Int("timeout_opi_t2", timeout_opi_t2, 0),
    Int("timeout_opi_t3", timeout_opi_t3, 0),
    Int("timeout_opi_t3d", timeout_opi_t3d, 0),
    Int("timeout_opi_t3m", timeout_opi_t3m, 170),
    Int("timeout_opi_t3t", timeout_opi_t3t, 0),
    Int("timeout_opi_t4", timeout_opi_t4, 15),
    Flag("reopen_opi", dev_reopen, false).Alias_Of("dev_reopen").Legacy_Only(),
    Flag("dev_reopen", dev_reopen, false).Legacy_Default(1),
    Int("dev_reopen_delay", dev_reopen_delay, 0).Main_Only(),
    Int("dev_open_delay", dev_open_delay, 0).Main_Only(),
    Int("dev_req_delay", dev_req_delay, 0).Main_Only(),
    Flag("dev_req_close", dev_req_close, false),
    Int("dev_req_close_delay", dev_req_close_delay, 0),
    Flag("dev_res_close", dev_res_close, true),
    Base("opi_no_close", SET_NOT_FLAG, &dev_res_close, 0, 0, nullptr).Alias_Of("dev_res_close"),
    Int("dev_res_delay", dev_res_delay, 0).Main_Only(),
    Int("DevResDelay", DevResDelay, 0).Legacy_Only(),
    Int("dev_res_ack", dev_res_ack, 1).Legacy_Type(SET_FLAG_INT).One_Of(0, 2),
    Int("device_event", device_event, 0).Main_Only(),
    Flag("device_event_close", device_event_close, false).Main_Only(),
    Int("disp_lines", disp_lines, 4).Main_Only(),
    Int("display_lines", disp_lines, 4).Alias_Of("disp_lines"),
    Int("disp_length", disp_length, 0).Main_Only(),
    Int("display_length", disp_length, 0).Alias_Of("disp_length"),
    Int("disp_reduction", disp_reduction, 0).Legacy_Default(1).Main_Only(),
    Int("display_reduction", disp_reduction, 0).Alias_Of("disp_reduction"),
    Flag("disp_log", disp_log, false),
    Int("disp_msg", disp_msg, 0).Main_Only(),
    Int("display_msg", disp_msg, 0).Alias_Of("disp_msg"),
    Int("disp_delay", disp_delay, 0).Main_Only(),
    Int("DisplayDelay", DisplayDelay, 0).Legacy_Only(),
    Int("dev_disp_disable", dev_disp_disable, 0),
    Flag("dev_disp_close", dev_disp_close, false),
    Int("disp_reopen_delay", disp_reopen_delay, 0).Main_Only(),
    Int("disp_open_delay", disp_open_delay, 0),
    Int("disp_req_delay", disp_req_delay, 0),
    Int("disp_close_delay", disp_close_delay, 0),
    Int("menu_opt", menu_opt, 0).Legacy_Default(2).One_Of(0, 7),
    Int("menu_confirm", menu_confirm, 0),
    Flag("menu_erase", menu_erase, false).Legacy_Default(1),
    Int16("menu_timeout", menu_timeout, 0),
    Int("card_num_confirm", card_num_confirm, 0),
    Int("signature_confirm", signature_confirm, 0),
    Int("menu_reopen_delay", menu_reopen_delay, 0).Main_Only(),
    Int("menu_open_delay", menu_open_delay, 0),
    Int("menu_req_delay", menu_req_delay, 0),
    Int("menu_close_delay", menu_close_delay, 0),
    Int("menu_delay", menu_delay, 0),
    Word("bt_enter", bt_enter, "Enter").Role(ROLE_KEY_TEXT, Key_Row_Enter),
    Word("bt_cancel", bt_cancel, "Cancel").Role(ROLE_KEY_TEXT, Key_Row_Cancel),
    Word("bt_no", bt_no, "No").Role(ROLE_KEY_TEXT, Key_Row_No),
    Word("bt_yes", bt_yes, "Yes").Role(ROLE_KEY_TEXT, Key_Row_Yes),

    // Print dialog and receipts to file.
    Flag("holvet_extension", holvet_extension, false).Role(ROLE_HOLVET),
    Flag("print_extension", holvet_extension, false).Alias_Of("holvet_extension").Main_Only(),
    Flag("printer_receipt", printer_receipt, true),
    Int("print_immediate", print_immediate, 1).Legacy_Type(SET_FLAG_INT),
    Int("print_complete", print_complete, 0).Legacy_Type(SET_FLAG_INT),
    Int("print_paper_cut", print_paper_cut, 1).Legacy_Type(SET_FLAG_INT),
    Int("print_shift", print_shift, 0),
    Int("print_length", print_length, 0),
    Int("print_reduction", print_reduction, 0),
    Int("print_no", print_no, 0),
    Int("print_receipt", print_receipt, 2).Main_Only(),
    Int("print_no_merchant", print_no_merchant, 0).Legacy_Only(),
    Int("print_format", print_format, 0).Legacy_Default(1),
    Int("print_bold", print_format, 0).Alias_Of("print_format").Main_Only(),
    Int("print_bold", print_bold, 1).Legacy_Only(),
    Int("print_opi_recode", print_opi_recode, 0),
    Flag("print_to_cp852", print_to_cp852, false).Legacy_Only(),
    Int("print_to_file", REDIRECT_PRINT2FILE, 0).Alias_Of("REDIRECT_PRINT2FILE").Legacy_Only(),
    Int("REDIRECT_PRINT2FILE", REDIRECT_PRINT2FILE, 0),
    Word("print_to_file_path", REDIRECT_PRINT2FILE_PATH, "").Alias_Of("REDIRECT_PRINT2FILE_PATH").Role(ROLE_PATH),
    Word("REDIRECT_PRINT2FILE_PATH", REDIRECT_PRINT2FILE_PATH, "").Role(ROLE_PATH),
    Int("print_file_eod", print_file_eod, 0),
    Word("print_file_eod_path", REDIRECT_PRINTEOD2FILE_PATH, "")
        .Alias_Of("REDIRECT_PRINTEOD2FILE_PATH")
        .Role(ROLE_PATH),
    Word("REDIRECT_PRINTEOD2FILE_PATH", REDIRECT_PRINTEOD2FILE_PATH, "").Role(ROLE_PATH),
    Int("print_reopen_delay", print_reopen_delay, 0).Main_Only(),
    Int("print_open_delay", print_open_delay, 0),
    Int("print_req_delay", print_req_delay, 0),
    Int("print_close_delay", print_close_delay, 0),

    // Translation of requests and results.
    Flag("atc", atc, false).Main_Only(),
    Flag("text_code", text_code, false).Main_Only(),
    Flag("vantor", vantor, false).Main_Only(),
    Word("dkp", dkp, "").Role(ROLE_DKP),
    Flag("paysafecard_online", paysafecard_online, false),
    Int("amount_check", amount_check, 0),
    Int("cash_back", cash_back, 0).Main_Only(),
    Int("amount_with_casback", amount_with_casback, 0).Legacy_Type(SET_FLAG_INT),
    Flag("abort_reversal", abort_reversal, false),
    Int("payment_reversal", payment_reversal, 0).Legacy_Type(SET_FLAG_INT).Legacy_Default(1),
    Int("pre_trn_req", pre_trn_req, 0).Main_Only(),
    Flag("change_reconciliation", change_reconciliation, false).Main_Only(),
    Int("request_id", request_id, 1),
    Int("request_init", request_init, 0).Legacy_Only(),
    Flag("sequence_id", sequence_id, false),
    Flag("transaction_id", transaction_id, false),
    Int("reference_number", reference_number, 1).Legacy_Default(0),
    Int("transaction_number", transaction_number, 0).One_Of(0, 2),
    Flag("aid_parameter", aid_parameter, false),
    Flag("response_comment", response_comment, false),
    Flag("resp_repeat_check", resp_repeat_check, false).Main_Only(),
    Flag("resp_repeat_error", resp_repeat_error, false).Legacy_Default(1),
    Int("repeat_last_msg", repeat_last_msg, 0).Main_Only(),
    Int("administration", administration, 0).Main_Only(),
    Int("abort_response", abort_response, 2).Legacy_Default(0).One_Of(0, 2),
    Int16("currency", currency, 1),
    Int16("expiry_date", expiry_date, 1),
    Flag("halden_card", halden_card, false).Legacy_Only(),
    Flag("vestro_card", halden_card, false).Alias_Of("halden_card").Legacy_Only(),
    Flag("RRN", RRN, false).Legacy_Only(),

    // XML, code page and text.
    Int("xml_opt", xml_opt, 1),
    Int("xml_delim", xml_delim, 1),
    Flag("xml_quot", xml_quot, false).Main_Only(),
    Int("no_diacritics", no_diacritics, 0),

    // Log, automatic restart and timing probes.
    Long("log_size", log_size, 1000).Role(ROLE_LOG_PRE).Main_Only(),
    Word("log_restart", log_restart, "").Role(ROLE_DAY_TIME, 0).Main_Only(),
    Int("scan", scan, 0).Main_Only(),
    Flag("log_scan", log_scan, false).Main_Only(),
    Word("ET02", ET02, "").Main_Only(),
    Word("ET05", ET05, "").Main_Only(),
    Word("ET06", ET06, "").Main_Only(),
    Word("ET07", ET07, "").Main_Only(),
    Word("ET08", ET08, "").Main_Only(),
    Word("config_id", config_id, "").Main_Only(),
    Word("restart", restart, "").Role(ROLE_DAY_TIME, 1),
    Word("log_name", log_name, "opi.log").Role(ROLE_LOG_PRE),
    Int("log_archive", log_archive, 30).Role(ROLE_LOG_PRE),
    // The configured folder is a word of at most 255 characters; the slot
    // holds the whole folder derived from it.
    Base("log_dir", SET_TEXT, log_dir.s, 255, 0, "").Role(ROLE_LOG_DIR).Legacy_Only(),
    Int("log", log_bits, 0).Role(ROLE_LOG_LATE),
    Flag("log_keepalive", log_keepalive, false).Role(ROLE_LOG_LATE).Legacy_Only(),
    Flag("log_charge", log_charge, false).Role(ROLE_LOG_LATE).Legacy_Only(),
    Int("log_delay", log_delay, 0).Role(ROLE_LOG_LATE).Legacy_Only(),
    Flag("log_timeout", log_timeout, false).Role(ROLE_LOG_LATE).Legacy_Only(),
    Int("log_pmg", log_pmg, 0).Role(ROLE_LOG_LATE).Legacy_Only(),
    Int("pmg_msg", pmg_msg, 1).Role(ROLE_LOG_LATE),
};
extern constinit const size_t Settings_Table_Size = std::size(Settings_Table);

namespace {

constexpr size_t Line_Capacity = 1023;  // longer lines are read whole, their tail dropped
constexpr size_t Key_Capacity = 31;
constexpr size_t Value_Capacity = 255;

FILE* Cfg_File = nullptr;
Path_Text Root_Dir = "/";
bool Note_Cut_Logged = false;
// The configuration path tried last when none could be opened, and why.
Path_Text Config_Tried;
uint32_t Config_Open_Error = 0;
bool Config_Is_Folder = false;
std::array<bool, std::size(Settings_Table)> Legacy_Found{};
// The legacy log directory as log_dir gave it, before a folder part of
// log_name was joined to it: a reload starts again from here, so that the
// folder part is not added a second time.
Path_Text Legacy_Log_Base;

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one whole line. At most cap bytes of it are kept; the rest of a longer
// line is read and dropped, never taken as a line of its own. False at the
// end of the file.
bool Read_Whole_Line(FILE* f, char* buf, size_t cap) {
    size_t n = 0;
    bool any = false;
    int c;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < cap) buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any;
}

struct Cfg_Line {
    char key[Key_Capacity + 1];
    char value[Value_Capacity + 1];
    size_t value_len;  // of the whole value word, which value holds cut at 255
};

// The line rules: "#" starts a comment, then a key word, white space, "=",
// optional white space and the value word (cut at 255). A key written against
// the "=" is one word with it and matches no key. False when the line holds
// no key with a value.
bool Parse_Line(char* line, Cfg_Line* out) {
    if (line[0] == '\0' || line[0] == '#') return false;
    char* hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    if (strchr(line, '=') == nullptr) return false;
    const char* p = line;
    while (Is_Blank(*p)) ++p;
    const char* key = p;
    while (*p != '\0' && !Is_Blank(*p)) ++p;
    size_t key_len = static_cast<size_t>(p - key);
    if (key_len == 0 || key_len > Key_Capacity) return false;
    while (Is_Blank(*p)) ++p;
    if (*p != '=') return false;
    ++p;
    while (Is_Blank(*p)) ++p;
    const char* value = p;
    while (*p != '\0' && !Is_Blank(*p)) ++p;
    size_t value_len = static_cast<size_t>(p - value);
    // A key and "=" without a value word: the line is ignored.
    if (value_len == 0) return false;
    memcpy(out->key, key, key_len);
    out->key[key_len] = '\0';
    Text_Copy_N(out->value, Value_Capacity, value, value_len);
    out->value_len = value_len;
    return true;
}

// A decimal number with an optional sign up to the first non-digit ("15abc"
// is 15, "abc" 0), saturated instead of overflowing.
int64_t Parse_Number(const char* s) {
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        int digit = *s - '0';
        if (v > (INT64_MAX - digit) / 10) {
            v = INT64_MAX;
            break;
        }
        v = v * 10 + digit;
    }
    return negative ? -v : v;
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Finds the first line with key and copies its value word. Uses the open
// configuration file (rewound, left open) or opens Config_Path for itself.
bool Find_First(const char* key, char* value) {
    FILE* f = Cfg_File;
    bool own = false;
    if (f != nullptr) {
        rewind(f);
    } else {
        if (Config_Path.empty()) return false;
        f = Plat_Open_Read(Config_Path.c_str());
        if (f == nullptr) return false;
        own = true;
    }
    char line[Line_Capacity + 1];
    Cfg_Line parsed;
    bool found = false;
    while (!found && Read_Whole_Line(f, line, Line_Capacity)) {
        if (Parse_Line(line, &parsed) && strcmp(parsed.key, key) == 0) {
            memcpy(value, parsed.value, sizeof parsed.value);
            found = true;
        }
    }
    if (own) Plat_Close(f);
    return found;
}

void Note_Append(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note_Append(const char* fmt, ...) {
    size_t len = Pmg_Note.size();
    va_list ap;
    va_start(ap, fmt);
    bool ok = Text_Format_V(Pmg_Note.s + len, Pmg_Note_Capacity - len, fmt, ap);
    va_end(ap);
    if (!ok && !Note_Cut_Logged) {
        Note_Cut_Logged = true;
        Log_Printf("- PMG NOTE FULL, CUT AT %zu CHARACTERS\n", Pmg_Note_Capacity);
    }
}

void Store_Number(const Setting_Row& row, Setting_Type type, int64_t n) {
    switch (type) {
        case SET_FLAG: *static_cast<bool*>(row.target) = n != 0; break;
        case SET_NOT_FLAG: *static_cast<bool*>(row.target) = n == 0; break;
        case SET_FLAG_INT: *static_cast<int32_t*>(row.target) = n != 0 ? 1 : 0; break;
        case SET_INT: *static_cast<int32_t*>(row.target) = static_cast<int32_t>(Clamp(n, INT32_MIN, INT32_MAX)); break;
        case SET_LONG: *static_cast<long*>(row.target) = static_cast<long>(n); break;
        case SET_PORT: *static_cast<uint16_t*>(row.target) = static_cast<uint16_t>(Clamp(n, 0, 65535)); break;
        case SET_INT16: *static_cast<int16_t*>(row.target) = static_cast<int16_t>(Clamp(n, INT16_MIN, INT16_MAX)); break;
        case SET_TEXT: break;
    }
}

bool Port_Refused(Setting_Type type, const char* value) {
    if (type != SET_PORT) return false;
    const int64_t n = Parse_Number(value);
    return n < 1 || n > 65535;
}

bool Is_On_Off(Setting_Type type) { return type == SET_FLAG || type == SET_FLAG_INT || type == SET_NOT_FLAG; }

// A number outside the few values its setting takes (an on/off reading of
// the same key takes any).
bool Set_Refused(const Setting_Row& row, Setting_Type type, const char* value) {
    if (row.set_low > row.set_high || type == SET_TEXT || Is_On_Off(type)) return false;
    const int64_t n = Parse_Number(value);
    return (n < row.set_low && !row.set_or_below) || n > row.set_high;
}

// A value the setting does not take: the setting keeps what it had.
bool Value_Refused(const Setting_Row& row, Setting_Type type, const char* value) {
    return Port_Refused(type, value) || Set_Refused(row, type, value);
}

// Stores a value word read from the file into the row's slot: a text cut at
// the slot's capacity, a port outside 1..65535 and a number outside its
// setting's values refused. The notes about them are the line's
// (Note_Value).
void Store_Value(const Setting_Row& row, Setting_Type type, const char* value) {
    if (type == SET_TEXT) {
        char* slot = static_cast<char*>(row.target);
        Text_Copy(slot, row.capacity, value);
        if (row.role == ROLE_PATH || row.role == ROLE_LOG_DIR || row.role == ROLE_LOG_PRE)
            Plat_Normalize_Separators(slot);
        if (row.role == ROLE_KEY_TEXT) Key_Text_Table[row.index].KeyText = slot;
        return;
    }
    if (Value_Refused(row, type, value)) return;
    Store_Number(row, type, Parse_Number(value));
}

// ---- What a value gives ----

// "h:m[:s]" into t. Returns true when hour and minute are valid. The minute
// is every digit after the first ':' ("3:5" is 3:05).
bool Parse_Day_Time(const char* text, Day_Time* t) {
    const char* colon = strchr(text, ':');
    if (colon == nullptr) return false;
    int64_t hour = Parse_Number(text);
    if (hour < 0 || hour > 23) return false;
    t->hour = static_cast<int>(hour);
    int64_t minute = Parse_Number(colon + 1);
    if (minute < 0 || minute > 59) return false;
    t->minute = static_cast<int>(minute);
    const char* colon2 = strchr(colon + 1, ':');
    if (colon2 != nullptr) {
        int64_t second = Parse_Number(colon2 + 1);
        if (second >= 1 && second <= 59) t->second = static_cast<int>(second);
    }
    return true;
}

// The daily time a value gives: true when it is on. zero_is_off: a time of
// all zeros is none (the daily restart; the log restarts at midnight).
bool Day_Time_On(const char* text, bool zero_is_off, Day_Time* t) {
    *t = Day_Time{};
    if (!Parse_Day_Time(text, t)) return false;
    return !zero_is_off || t->hour != 0 || t->minute != 0 || t->second != 0;
}

// A time of day as written for people: one or two digits each of hour
// (0..23), minute and, optionally, second (0..59), joined by ':'.
bool Is_Time_Of_Day(const char* text) {
    const char* p = text;
    for (int part = 0; part < 3; ++part) {
        int value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) value = value * 10 + (*p - '0');
        if (digits == 0 || digits > 2 || value > (part == 0 ? 23 : 59)) return false;
        if (*p == '\0') return part > 0;
        if (*p != ':') return false;
        ++p;
    }
    return false;
}

// The terminal's port kind a value of eft_port gives. A path is a serial
// port wherever it lies (a link a udev rule made in /run, say), so paths
// come first: they may hold "USB" or "usb". A value that names no port
// gives no kind: no terminal channel is opened for it. The legacy program
// keeps the LAN kind for it, and opens its listener only for "LAN" itself.
Port_Kind Eft_Port_Kind_Of(const char* p) {
    if (p[0] == '/' || strstr(p, "COM") != nullptr) return PORT_COM;
    if (strstr(p, "USB") != nullptr || strstr(p, "usb") != nullptr) return PORT_USB;
    if (strstr(p, "CLIENT") != nullptr) return PORT_CLIENT;
    if (Is_Legacy || strcasecmp(p, "LAN") == 0) return PORT_LAN;
    return PORT_NONE;
}

// A value of eft_port that opens no terminal port.
bool Eft_Port_Opens_Nothing(const char* p) {
    const Port_Kind kind = Eft_Port_Kind_Of(p);
    if constexpr (Is_Legacy) return kind == PORT_LAN && strcmp(p, "LAN") != 0;
    return kind == PORT_NONE;
}

// ---- Lines that do nothing ----
//
// A line that changes nothing, or not what it says, gets one log line that
// names it and what was kept or used. Repeated settings are told apart by
// what they store (aliases share a slot), so "21143" and "21143x" agree.

// The line being read, for the notes.
struct Line_Ref {
    unsigned number;
    const char* text;  // the line without its comment
};

// The line that set a slot last (the one that counts, or the first where
// the first counts) and what it stored.
struct Seen_Slot {
    unsigned line;
    uint64_t effect;
};
std::array<Seen_Slot, std::size(Settings_Table)> Seen{};

void Line_Note(const Line_Ref& at, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Line_Note(const Line_Ref& at, const char* fmt, ...) {
    char what[160];
    va_list ap;
    va_start(ap, fmt);
    Text_Format_V(what, sizeof what - 1, fmt, ap);
    va_end(ap);
    Log_Printf("- LINE %u (%s): %s\n", at.number, at.text, what);
}

// Why a line that is neither empty nor a comment gives no key and value.
const char* Unparsed_Reason(const char* line) {
    const char* eq = strchr(line, '=');
    if (eq == nullptr) return "NO \"=\"";
    const char* p = line;
    while (Is_Blank(*p)) ++p;
    if (*p == '=') return "NO KEY";
    const char* key_end = p;
    while (*key_end != '\0' && !Is_Blank(*key_end)) ++key_end;
    if (eq < key_end) return "NO BLANK BEFORE \"=\"";
    if (static_cast<size_t>(key_end - p) > Key_Capacity) return "KEY TOO LONG";
    const char* q = key_end;
    while (Is_Blank(*q)) ++q;
    if (*q != '=') return "MORE THAN ONE WORD BEFORE \"=\"";
    return "NO VALUE";
}

// A line Parse_Line refused: comments and blank lines say nothing.
void Note_Unparsed(unsigned number, char* line) {
    char* hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    if (Trim(line) == 0) return;
    Line_Note({number, line}, "%s, IGNORED", Unparsed_Reason(line));
}

// A key this program does not read.
void Note_Unknown(const Line_Ref& at, const char* key) {
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        if (strcmp(Settings_Table[i].key, key) != 0) continue;
        Line_Note(at, "KEY OF %s ONLY, IGNORED", Is_Legacy ? "ZANTHER" : "ZANTHER-LEGACY");
        return;
    }
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        if (!Setting_In_This_Build(Settings_Table[i]) || strcasecmp(Settings_Table[i].key, key) != 0) continue;
        Line_Note(at, "UNKNOWN KEY (THE KEY IS %s), IGNORED", Settings_Table[i].key);
        return;
    }
    Line_Note(at, "UNKNOWN KEY, IGNORED");
}

enum Number_Form { NUMBER_WHOLE, NUMBER_TRAILING, NUMBER_NONE };

Number_Form Number_Form_Of(const char* value) {
    const char* p = value;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return NUMBER_NONE;
    return *p == '\0' ? NUMBER_WHOLE : NUMBER_TRAILING;
}

// The number a type keeps of n.
int64_t Kept_Number(Setting_Type type, int64_t n) {
    switch (type) {
        case SET_INT:
        case SET_FLAG_INT: return Clamp(n, INT32_MIN, INT32_MAX);
        case SET_INT16: return Clamp(n, INT16_MIN, INT16_MAX);
        default: return n;
    }
}

// What the line stores in its slot: the number as kept (on/off as stored,
// the inverse key inverted), a text by the bytes its slot keeps.
uint64_t Value_Effect(const Setting_Row& row, Setting_Type type, const char* value) {
    if (type != SET_TEXT) {
        int64_t n = Parse_Number(value);
        if (type == SET_NOT_FLAG) return n == 0;
        if (Is_On_Off(type)) return n != 0;
        return static_cast<uint64_t>(Kept_Number(type, n));
    }
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; value[i] != '\0' && i < row.capacity; ++i)
        h = (h ^ static_cast<unsigned char>(value[i])) * 1099511628211ull;
    return h;
}

size_t Slot_Of(const Setting_Row& row) {
    const Setting_Row* owner = row.alias_of != nullptr ? Setting_Find(row.alias_of) : &row;
    return static_cast<size_t>((owner != nullptr ? owner : &row) - Settings_Table);
}

// Notes the line in its slot's record. Returns the earlier line that set the
// slot otherwise, 0 when none did. first_counts: the program keeps the first
// line of this key, so the record stays at it.
unsigned Repeat_Of(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const char* value,
                   bool first_counts) {
    Seen_Slot& seen = Seen[Slot_Of(row)];
    uint64_t effect = Value_Effect(row, type, value);
    unsigned earlier = seen.line != 0 && seen.effect != effect ? seen.line : 0;
    if (seen.line == 0 || !first_counts) seen = {at.number, effect};
    return earlier;
}

// A port the program cannot use: the slot keeps what it had.
bool Note_Port_Refused(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const char* value) {
    if (!Port_Refused(type, value)) return false;
    const unsigned kept = *static_cast<uint16_t*>(row.target);
    if (kept == 0)
        Line_Note(at, "PORT OUT OF RANGE 1..65535, IGNORED");
    else
        Line_Note(at, "PORT OUT OF RANGE 1..65535, %u USED", kept);
    return true;
}

// A number outside its setting's values: the setting keeps its value, so
// that every dialog and answer goes on as with that value.
bool Note_Set_Refused(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const char* value) {
    if (!Set_Refused(row, type, value)) return false;
    char values[64] = "";
    for (int32_t v = row.set_low; v <= row.set_high; ++v) {
        const size_t len = strlen(values);
        Text_Format(values + len, sizeof values - 1 - len, "%d, ", v);
    }
    char kept[32];
    Setting_Value_Text(row, kept, sizeof kept - 1);
    Line_Note(at, "NOT ONE OF %s%s USED", values, kept);
    return true;
}

// A number that is not one, has trailing text, or does not fit where it
// goes.
bool Note_Number(Setting_Type type, const Line_Ref& at, const char* value) {
    if (type == SET_TEXT) return false;
    int64_t n = Parse_Number(value);
    switch (Number_Form_Of(value)) {
        case NUMBER_NONE: Line_Note(at, "NOT A NUMBER, 0 USED"); return true;
        case NUMBER_TRAILING: Line_Note(at, "NOT A WHOLE NUMBER, %lld USED", static_cast<long long>(n)); return true;
        case NUMBER_WHOLE: break;
    }
    int64_t kept = Kept_Number(type, n);
    if (kept != n) {
        Line_Note(at, "OUT OF RANGE, %lld USED", static_cast<long long>(kept));
        return true;
    }
    return false;
}

// The log keys are taken before the scan and bounded there: the first line
// of such a key says so when its number was not kept.
void Note_Log_Key_Bound(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const char* value) {
    if (row.role != ROLE_LOG_PRE || type == SET_TEXT || Seen[Slot_Of(row)].line != at.number) return;
    char stored[32];
    Setting_Value_Text(row, stored, sizeof stored - 1);
    if (Parse_Number(value) != Parse_Number(stored)) Line_Note(at, "OUT OF RANGE, %s USED", stored);
}

// A text longer than its slot, or than the longest value word, is cut.
bool Note_Text_Cut(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const Cfg_Line& parsed) {
    if (type != SET_TEXT) return false;
    const size_t kept = row.capacity < Value_Capacity ? row.capacity : Value_Capacity;
    if (parsed.value_len <= kept) return false;
    Line_Note(at, "CUT TO %zu CHARACTERS", kept);
    return true;
}

// A daily time that is not a time of day, with the time used or none.
bool Note_Day_Time(const Setting_Row& row, const Line_Ref& at, const char* value) {
    if (row.role != ROLE_DAY_TIME) return false;
    const bool zero_is_off = row.index == 1;
    const char* what = zero_is_off ? "DAILY RESTART" : "DAILY LOG RESTART";
    Day_Time t{};
    const bool on = Day_Time_On(value, zero_is_off, &t);
    if (Is_Time_Of_Day(value)) {
        if (!on) Line_Note(at, "ALL ZEROS, NO %s", what);
        return !on;
    }
    if (on)
        Line_Note(at, "NOT A TIME OF DAY, %d:%02d:%02d USED", t.hour, t.minute, t.second);
    else
        Line_Note(at, "NOT A TIME OF DAY, NO %s", what);
    return true;
}

// A terminal port that is neither a known word nor a path.
bool Note_Eft_Port(const Setting_Row& row, const Line_Ref& at, const char* value) {
    if (row.role != ROLE_EFT_PORT) return false;
    if (Eft_Port_Opens_Nothing(value)) {
        Line_Note(at, "NEITHER COMn, A PATH, USB, CLIENT NOR LAN, NO TERMINAL PORT OPENED");
        return true;
    }
    // A serial port kind whose name the port cannot be opened by: every try
    // to open it would fail.
    if (Eft_Port_Kind_Of(value) != PORT_COM || Com_Port_Name_Of(value).valid) return false;
    Line_Note(at, "NO SERIAL PORT NAMED (COMn WITH n 1..99999, OR A PATH), NO TERMINAL PORT OPENED");
    return true;
}

// "date" names a dated log per start in the service only; the legacy program
// takes it as a name like any other.
bool Note_Legacy_Log_Name(const Setting_Row& row, const Line_Ref& at, const char* value) {
    if (!Is_Legacy || strcmp(row.key, "log_name") != 0 || strcmp(value, "date") != 0) return false;
    Line_Note(at, "A DATED LOG IN ZANTHER ONLY, %s USED", Log_File_Path.c_str());
    return true;
}

// What the line's own value gives, when that is not what it says.
bool Note_Own_Value(const Setting_Row& row, Setting_Type type, const Line_Ref& at, const Cfg_Line& parsed) {
    return Note_Port_Refused(row, type, at, parsed.value) || Note_Set_Refused(row, type, at, parsed.value) ||
           Note_Number(type, at, parsed.value) ||
           Note_Text_Cut(row, type, at, parsed) || Note_Day_Time(row, at, parsed.value) ||
           Note_Eft_Port(row, at, parsed.value) || Note_Legacy_Log_Name(row, at, parsed.value);
}

// Every note a recognised line can get: the line that counts is told what
// its value gives (at most one note), and a line that repeats a key with
// another value is told the line it repeats, whatever else it is told.
void Note_Value(const Setting_Row& row, const Line_Ref& at, const Cfg_Line& parsed, bool first_counts) {
    const Setting_Type type = Setting_Type_Here(row);
    // A refused value sets nothing where the last line counts; where the
    // first does, it is still the line read.
    unsigned earlier = 0;
    if (first_counts || !Value_Refused(row, type, parsed.value))
        earlier = Repeat_Of(row, type, at, parsed.value, first_counts);
    const bool counts = !first_counts || Seen[Slot_Of(row)].line == at.number;
    const bool own_note = counts && Note_Own_Value(row, type, at, parsed);
    if (earlier == 0 && !own_note)
        Note_Log_Key_Bound(row, type, at, parsed.value);
    else if (earlier != 0 && first_counts)
        Line_Note(at, "ALSO IN LINE %u, LINE %u COUNTS", earlier, earlier);
    else if (earlier != 0)
        Line_Note(at, "ALSO IN LINE %u, THIS LINE COUNTS", earlier);
}

// ---- Paths ----

// A configured path as a Linux path: '\' read as '/', and a drive ("C:") names
// the one root.
bool Path_From_Value(Path_Text& out, const char* value) {
    Path_Text v;
    if (!v.set(value)) return false;
    Plat_Normalize_Separators(v.data());
    const char* p = v.c_str();
    if (p[0] != '\0' && p[1] == ':') {
        p += 2;
        return p[0] == '/' ? out.set(p) : out.format("/%s", p);
    }
    return out.set(p);
}

bool Ends_With_Slash(const Path_Text& p) { return !p.empty() && p.s[p.size() - 1] == '/'; }

bool Add_Slash(Path_Text& p) { return Ends_With_Slash(p) || p.append("/"); }

void Report_Long_Path(const char* what, const char* value) {
    Error_File_Printf("ERROR #%lu - %s %s \"%s\"", static_cast<unsigned long>(WIN_ERROR_FILENAME_EXCED_RANGE),
                      Error_Text(WIN_ERROR_FILENAME_EXCED_RANGE), what, value);
    Log_Printf("- ERROR PATH TOO LONG %s '%s'\n", what, value);
}

// A directory from a setting, with a trailing '/'; false (and reported) when
// the path cannot be built.
bool Dir_From_Setting(Path_Text& out, const char* what, const char* value) {
    if (Path_From_Value(out, value) && Add_Slash(out)) return true;
    Report_Long_Path(what, value);
    out.clear();
    return false;
}

bool Has_Dot_In_File_Name(const char* path) {
    const char* slash = strrchr(path, '/');
    return strchr(slash != nullptr ? slash + 1 : path, '.') != nullptr;
}

void Dated_Log_Path(Path_Text& out) {
    Local_Time t{};
    Plat_Local_Time(&t);
    out.format("%sLog/%04d%02d%02d_%02d%02d%02d.log", Module_Dir.c_str(), t.year, t.month, t.day, t.hour, t.minute,
               t.second);
}

// Log_File_Path from the value of log_name (or the current path).
void Build_Log_File_Path(const char* value) {
    if (strcmp(value, "date") == 0) Log_Dated = true;
    Path_Text path;
    if (Log_Dated) {
        Dated_Log_Path(path);
        Log_File_Path = path;
        return;
    }
    if (value[0] == '\0') return;
    Path_Text v;
    bool ok = Path_From_Value(v, value);
    if (ok) {
        // "./" leads a name in the program folder (only as a prefix); a
        // rooted name stays; any other name lies in the program's Log folder.
        const char* s = v.c_str();
        if (strncmp(s, "./", 2) == 0)
            ok = path.format("%s%s", Module_Dir.c_str(), s + 2);
        else if (s[0] == '/')
            ok = path.set(s);
        else
            ok = path.format("%sLog/%s", Module_Dir.c_str(), s);
        if (ok && !Has_Dot_In_File_Name(path.c_str())) ok = path.append(".log");
    }
    if (!ok) {
        Report_Long_Path("log_name", value);
        return;
    }
    Log_File_Path = path;
}

// Log_File_Path from the first log_name of the file (its value into value),
// else from the current path. True when the key was found.
bool Pre_Read_Log_Path(char* value) {
    bool found = Cfg_Get_String("log_name", value, Value_Capacity) != 0;
    Build_Log_File_Path(found ? value : Log_File_Path.c_str());
    return found;
}

void Create_Log_Dir() {
    Path_Text dir = Log_File_Path;
    char* slash = strrchr(dir.s, '/');
    if (slash == nullptr) return;
    slash[1] = '\0';
    if (!dir.empty()) Create_Dir(dir.c_str());
}

// Opens the configuration file: Config_Path, made absolute when it names no
// folder, then Module_Dir + "zanther.cfg"; Config_Path is emptied when
// neither opens.
void Open_Config_File() {
    if (Cfg_File != nullptr) {
        Plat_Close(Cfg_File);
        Cfg_File = nullptr;
    }
    Path_Text path;
    if (strchr(Config_Path.c_str(), '/') == nullptr) {
        if (!path.format("%szanther.cfg", Module_Dir.c_str())) Report_Long_Path("zanther.cfg", Module_Dir.c_str());
    } else {
        path = Config_Path;
    }
    Config_Path = path;
    if (!Config_Path.empty()) Cfg_File = Plat_Open_Read(Config_Path.c_str());
    if (Cfg_File == nullptr) {
        if (path.format("%szanther.cfg", Module_Dir.c_str())) {
            Config_Path = path;
            Cfg_File = Plat_Open_Read(Config_Path.c_str());
        }
    }
    if (Cfg_File == nullptr) {
        Config_Tried = path;
        Config_Open_Error = Plat_Last_Error();
        Config_Is_Folder = Plat_Is_Dir(path.c_str());
        Config_Path.clear();
    }
}

// The program goes on on its defaults without the file: the error file is
// told at once, the log as soon as it is open.
void Report_No_Config() {
    char text[Path_Capacity + 160];
    if (Config_Is_Folder)
        Text_Format(text, sizeof text - 1, "ERROR READ CONFIGURATION FILE '%s' - A FOLDER, NOT A FILE, DEFAULTS USED",
                    Config_Tried.c_str());
    else
        Text_Format(text, sizeof text - 1, "ERROR READ CONFIGURATION FILE '%s' #%lu - %s, DEFAULTS USED",
                    Config_Tried.c_str(), static_cast<unsigned long>(Config_Open_Error),
                    Error_Text(Config_Open_Error));
    Error_File_Write(text);
    Log_Line_When_Open(text);
}

void Close_Config_File() {
    if (Cfg_File != nullptr) Plat_Close(Cfg_File);
    Cfg_File = nullptr;
}

// ---- Derived values ----

void Derive_Log_Levels() {
    if constexpr (Is_Legacy) {
        if (log_bits & 0x80) {
            Eft_Log_Level = -1;
            Pos_Log_Level = -1;
            if (log_bits & 0x01) Eft_Log_Level = 1;
            if (log_bits & 0x02) Pos_Log_Level = 1;
            if (log_bits & 0x04) Eft_Log_Level |= 2;
            Eft_Log_Brief = (log_bits & 0x08) && (log_bits & 0x05);
            Pos_Log_Brief = (log_bits & 0x08) && (log_bits & 0x02);
            return;
        }
        if (log_bits & 0x01) Eft_Log_Level = 1;
        if (log_bits & 0x04) Eft_Log_Level |= 2;
        if (log_bits & 0x02) Pos_Log_Level = 1;
        if (log_bits & 0x10) Pos_Log_Level = -1;
    } else {
        if (log_bits & 0x10) {
            Eft_Log_Level = -1;
            Pos_Log_Level = -1;
        }
        if (log_bits & 0x01) Eft_Log_Level = 1;
        if (log_bits & 0x02) Pos_Log_Level = 1;
        if (log_bits & 0x04) Eft_Log_Level |= 2;
        if (log_bits & 0x20) Pos_Log_Level = 2;
    }
    Eft_Log_Brief = Eft_Log_Level == 0 || (log_bits & 0x08);
    Pos_Log_Brief = Pos_Log_Level == 0 || (log_bits & 0x08);
}

void Derive_Port_Kind() {
    Eft_Port_Kind = Eft_Port_Kind_Of(eft_port.c_str());
    Eft_Is_Client = Eft_Port_Kind == PORT_CLIENT;
}

// A splitmix64 step: enough spread to pick the first of at most four servers.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A serial or USB terminal starts on a server drawn among the usable ones,
// so that the terminals of a shop spread over the gateways.
void Derive_First_Server() {
    if (Eft_Port_Kind != PORT_COM && Eft_Port_Kind != PORT_USB) return;
    const int usable = Pmg_Usable_Count();
    if (usable < 1) return;
    const int draw =
        usable > 1 ? static_cast<int>(Mix(static_cast<uint64_t>(Plat_Epoch_Seconds())) % static_cast<uint64_t>(usable))
                   : 0;
    int server = Pmg_Usable_After(-1);
    for (int k = 0; k < draw; ++k) server = Pmg_Usable_After(server);
    Pmg_Server_Index = server;
}

void Derive_Xml_Indent() {
    static const char* const styles[5][4] = {
        {"\n", "\n  ", "\n    ", "\n      "},
        {"\n", "\n\t", "\n\t\t", "\n\t\t\t"},
        {"\n", "\n", "\n\t\t", "\n\t\t"},
        {"\n", "\n", "\n\t", "\n\t"},
        {"\n", "\n", "\n", "\n"},
    };
    if (xml_delim < 1 || xml_delim > 5) return;
    for (int i = 0; i < 4; ++i) Xml_Indent[i] = styles[xml_delim - 1][i];
}

// The receipt and copy directories; made on the way unless only their names
// are wanted (the installer).
void Derive_Print_Dirs(bool make) {
    bool to_file = REDIRECT_PRINT2FILE != 0;
    bool eod = print_file_eod > 0;
    if ((to_file || eod) && !Print_Dir.empty()) {
        if (!Add_Slash(Print_Dir) || (make && !Create_Dir(Print_Dir.c_str()))) Print_Dir.clear();
    }
    if (eod) {
        if (REDIRECT_PRINTEOD2FILE_PATH.empty())
            print_eod_dir = Print_Dir;
        else if (Dir_From_Setting(print_eod_dir, "REDIRECT_PRINTEOD2FILE_PATH", REDIRECT_PRINTEOD2FILE_PATH.c_str()) &&
                 make && !Create_Dir(print_eod_dir.c_str()))
            print_eod_dir.clear();
    }
    if (to_file) {
        if (REDIRECT_PRINT2FILE_PATH.empty())
            print_file_dir = Print_Dir;
        else
            Dir_From_Setting(print_file_dir, "REDIRECT_PRINT2FILE_PATH", REDIRECT_PRINT2FILE_PATH.c_str());
    }
}

void Derive_Restart_Times(bool with_log_restart) {
    if (with_log_restart) {
        Day_Time t{};
        if (Day_Time_On(log_restart.c_str(), false, &t)) Log_Restart_Enabled = true;
        Log_Restart_Time = t;
    }
    Day_Time t{};
    Restart_Enabled = Day_Time_On(restart.c_str(), true, &t);
    Restart_Time = t;
}

// "DKP.TXT" from the root folder, else from the program folder: its first
// line, at most max_chars, cut at the first character below '0'.
void Read_Dkp_File(size_t max_chars) {
    const char* dirs[2] = {Root_Dir.c_str(), Module_Dir.c_str()};
    for (const char* dir : dirs) {
        Path_Text path;
        if (!path.format("%sDKP.TXT", dir)) {
            Report_Long_Path("DKP.TXT", dir);
            continue;
        }
        FILE* f = Plat_Open_Read(path.c_str());
        if (f == nullptr) continue;
        char line[32];
        Read_Whole_Line(f, line, max_chars);
        Plat_Close(f);
        size_t n = 0;
        while (line[n] != '\0' && static_cast<unsigned char>(line[n]) >= '0') ++n;
        line[n] = '\0';
        dkp = line;
        Log_Printf("\n- %s = \"%s\"\n", path.c_str(), dkp.c_str());
        Log_Flush();
        return;
    }
}

// ---- The service's loader ----

// The line that set each gateway server's address, for the note on a server
// left without a port.
struct Server_Line {
    unsigned number;
    char text[Line_Capacity + 1];
};
std::array<Server_Line, Pmg_Server_Max> Server_Lines{};

void Keep_Server_Line(int index, const Line_Ref& at) {
    Server_Line& kept = Server_Lines[static_cast<size_t>(index)];
    kept.number = at.number;
    Text_Copy(kept.text, Line_Capacity, at.text);
}

// A server without a port it can use is not configured: its address line
// says so.
void Note_Servers_Without_Port() {
    for (int i = 0; i < Pmg_Server_Count && i < Pmg_Server_Max; ++i) {
        if (pmg_port[i] != 0) continue;
        const Server_Line& kept = Server_Lines[static_cast<size_t>(i)];
        Line_Note({kept.number, kept.text}, "NO pmg_port_%d IN 1..65535, SERVER #%d NOT CONFIGURED", i, i);
    }
}

// Reads every recognised line into its setting, the last occurrence winning.
// Logged and noted unless quiet (the installer reads the file without
// touching the log).
void Main_Scan(bool quiet) {
    Pmg_Server_Count = 0;
    Seen.fill({});
    rewind(Cfg_File);
    char line[Line_Capacity + 1];
    Cfg_Line parsed;
    unsigned number = 0;
    while (Read_Whole_Line(Cfg_File, line, Line_Capacity)) {
        ++number;
        if (line[0] == '\0') continue;
        Trim(line);
        if (!Parse_Line(line, &parsed)) {
            if (!quiet) Note_Unparsed(number, line);
            continue;
        }
        Trim(line);
        const Line_Ref at{number, line};
        const Setting_Row* row = Setting_Find(parsed.key);
        if (row == nullptr) {
            if (!quiet) Note_Unknown(at, parsed.key);
            continue;
        }
        // Gateway servers: an address for a counted index replaces it, the
        // next index adds a server, a gap is ignored; a port only for a
        // counted server.
        int missing = -1;
        if (row->role == ROLE_PMG_ADDR && row->index > Pmg_Server_Count) missing = Pmg_Server_Count;
        if (row->role == ROLE_PMG_PORT && row->index >= Pmg_Server_Count) missing = row->index;
        if (missing >= 0) {
            if (!quiet) Line_Note(at, "NO pmg_addr_%d BEFORE IT, IGNORED", missing);
            continue;
        }
        if (!quiet) Log_Printf("- %s = %s\n", parsed.key, parsed.value);
        if (row->role != ROLE_LOG_PRE) Store_Value(*row, row->type, parsed.value);
        if (row->role == ROLE_PMG_ADDR) Keep_Server_Line(row->index, at);
        if (row->role == ROLE_PMG_ADDR && row->index == Pmg_Server_Count) ++Pmg_Server_Count;
        if (quiet) continue;
        Note_Value(*row, at, parsed, row->role == ROLE_LOG_PRE);
        Log_Flush();
        if (pmg_msg == 2) Note_Append("%s=%s;", parsed.key, parsed.value);
    }
    if (!quiet) Note_Servers_Without_Port();
}

int Main_Read_Config() {
    Note_Cut_Logged = false;
    ET02.clear();
    ET05.clear();
    ET06.clear();
    ET07.clear();
    ET08.clear();
    Module_Dir = Plat_Module_Dir();
    Open_Config_File();

    // The pre-read pass: first occurrences, before the log is opened.
    bool atc_on = false;
    if (Cfg_Get_Bool("atc", &atc_on) && atc_on) pmg_msg = 0;
    Cfg_Get_Int("pmg_msg", &pmg_msg);
    if (pmg_msg != 0) {
        Pmg_Note.clear();
        Note_Append("START %s", Time_Stamp_Short());
        if (pmg_msg == 2) {
            Note_Append(" FERROW_VERSION=%s CFG ", Program_Version);
            Note_Append(" CFG ");
        }
    }

    char value[Value_Capacity + 1];
    if (Pre_Read_Log_Path(value)) {
        log_name = value;
        Plat_Normalize_Separators(log_name.data());
        if (pmg_msg == 2) Note_Append("log_name=%s;", value);
    }
    long size = log_size;
    bool size_found = Cfg_Get_Long("log_size", &size) != 0;
    log_size = size < 1 ? 1 : size;
    if (size_found && pmg_msg == 2) Note_Append("log_size=%ld;", log_size);
    if (!Log_Dated) {
        int32_t archive = log_archive;
        bool archive_found = Cfg_Get_Int("log_archive", &archive) != 0;
        log_archive = static_cast<int32_t>(Clamp(archive, 1, 99));
        if (archive_found && pmg_msg == 2) Note_Append("log_archive=%d;", log_archive);
    }
    Create_Log_Dir();

    if (Cfg_File == nullptr && !Config_Path.empty()) Cfg_File = Plat_Open_Read(Config_Path.c_str());
    if (Cfg_File == nullptr) {
        Config_Path.clear();
        Report_No_Config();
        return 0;
    }
    Log_Restart();

    Main_Scan(false);
    Close_Config_File();

    // A reload derives everything afresh from the settings.
    Settings_Reset_Derived();
    Derive_Log_Levels();
    Derive_Restart_Times(true);
    Derive_Port_Kind();
    Derive_First_Server();
    Derive_Xml_Indent();
    Derive_Print_Dirs(true);
    if (!config_id.empty() && pmg_msg == 2) Note_Append(" CFG_ID=%s", config_id.c_str());
    if (dkp.empty()) Read_Dkp_File(19);
    return 1;
}

// ---- The legacy program's loader ----

void Legacy_Log_Value(const Setting_Row& row, Setting_Type type) {
    if (Log_File == nullptr) return;
    switch (type) {
        case SET_FLAG:
        case SET_NOT_FLAG: Log_Printf("- %s = %u\n", row.key, *static_cast<bool*>(row.target) ? 1u : 0u); break;
        case SET_FLAG_INT:
        case SET_INT: Log_Printf("- %s = %d\n", row.key, *static_cast<int32_t*>(row.target)); break;
        case SET_LONG: Log_Printf("- %s = %ld\n", row.key, *static_cast<long*>(row.target)); break;
        case SET_PORT:
            Log_Printf("- %s = %u\n", row.key, static_cast<unsigned>(*static_cast<uint16_t*>(row.target)));
            break;
        case SET_INT16: Log_Printf("- %s = %d\n", row.key, *static_cast<int16_t*>(row.target)); break;
        case SET_TEXT: Log_Printf("- %s = %s\n", row.key, static_cast<const char*>(row.target)); break;
    }
}

// One key: its first occurrence in the file, stored and logged.
bool Legacy_Read_Key(const Setting_Row& row) {
    char value[Value_Capacity + 1];
    if (!Find_First(row.key, value)) return false;
    Setting_Type type = row.legacy_type;
    if (type == SET_NOT_FLAG) {
        // Logged as read (on/off), stored inverted.
        Store_Value(row, type, value);
        if (Log_File != nullptr) Log_Printf("- %s = %u\n", row.key, Parse_Number(value) != 0 ? 1u : 0u);
        return true;
    }
    Store_Value(row, type, value);
    Legacy_Log_Value(row, type);
    return true;
}

bool Legacy_Found_Key(const char* key) {
    for (size_t i = 0; i < Settings_Table_Size; ++i)
        if (Legacy_Found[i] && strcmp(Settings_Table[i].key, key) == 0) return true;
    return false;
}

void Legacy_Log_Paths(char* value) {
    // log_archive: outside 0..99 becomes 30.
    if (Find_First("log_archive", value)) {
        int64_t n = Parse_Number(value);
        log_archive = (n < 0 || n > 99) ? 30 : static_cast<int32_t>(n);
    }
    // log_dir: empty is the program's "Log" folder; always with a trailing '/'.
    bool dir_found = Find_First("log_dir", value);
    Path_Text dir;
    if (dir_found) {
        Trim(value);
        dir_found = value[0] != '\0';
    }
    const char* configured = dir_found ? value : Legacy_Log_Base.c_str();
    bool ok = configured[0] != '\0' && Path_From_Value(dir, configured) && Add_Slash(dir);
    if (configured[0] != '\0' && !ok) Report_Long_Path("log_dir", configured);
    if (!ok && !dir.format("%sLog/", Module_Dir.c_str())) {
        // No folder can be built: the log keeps its current path.
        Report_Long_Path("log_dir", Module_Dir.c_str());
        log_dir.clear();
        return;
    }
    log_dir = dir;
    Legacy_Log_Base = dir;
    // log_name: a folder part goes to the log directory (absolute) or below it.
    Path_Text name;
    if (Find_First("log_name", value)) {
        name.set(value);
    } else {
        name = log_name;
    }
    Plat_Normalize_Separators(name.data());
    const char* slash = strrchr(name.c_str(), '/');
    if (slash != nullptr) {
        // The folder part of the name: a rooted one replaces the log
        // directory, another one lies below it.
        Path_Text part, joined;
        part.set(name.c_str(), static_cast<size_t>(slash - name.c_str()) + 1);
        bool built = part.s[0] == '/' ? joined.set(part.c_str())
                                      : joined.format("%s%s", log_dir.c_str(), part.c_str());
        if (built)
            log_dir = joined;
        else
            Report_Long_Path("log_name", name.c_str());
        Path_Text rest;
        rest.set(slash + 1);
        name = rest;
    }
    if (name.empty()) name = "opi.log";
    if (strchr(name.c_str(), '.') == nullptr) name.append(".log");
    log_name = name;
    Create_Dir(log_dir.c_str());
    Path_Text path;
    if (path.format("%s%s", log_dir.c_str(), log_name.c_str()))
        Log_File_Path = path;
    else
        Report_Long_Path("log file", log_name.c_str());
}

void Legacy_Print_Dirs() {
    if (!Legacy_Found_Key("print_to_file") && !Legacy_Found_Key("REDIRECT_PRINT2FILE") &&
        !REDIRECT_PRINT2FILE_PATH.empty())
        REDIRECT_PRINT2FILE = 1;
    if (!Legacy_Found_Key("print_file_eod") && !REDIRECT_PRINTEOD2FILE_PATH.empty()) print_file_eod = 1;
    if (!REDIRECT_PRINTEOD2FILE_PATH.empty() &&
        Dir_From_Setting(print_eod_dir, "REDIRECT_PRINTEOD2FILE_PATH", REDIRECT_PRINTEOD2FILE_PATH.c_str()) &&
        !Create_Dir(print_eod_dir.c_str()))
        print_eod_dir.clear();
    if (!REDIRECT_PRINT2FILE_PATH.empty())
        Dir_From_Setting(print_file_dir, "REDIRECT_PRINT2FILE_PATH", REDIRECT_PRINT2FILE_PATH.c_str());
    if (!Create_Dir(Print_Dir.c_str())) {
        Log_Printf("\n- ERROR CREATE PRINT DIRECTORY '%s'\n\n", Print_Dir.c_str());
        Print_Dir.clear();
    } else {
        Add_Slash(Print_Dir);
    }
}

// The legacy program reads key by key, the first line of each counting; this
// pass names the lines that did nothing.
void Legacy_Check_Lines() {
    if (Cfg_File == nullptr) return;
    Seen.fill({});
    rewind(Cfg_File);
    char line[Line_Capacity + 1];
    Cfg_Line parsed;
    unsigned number = 0;
    while (Read_Whole_Line(Cfg_File, line, Line_Capacity)) {
        ++number;
        if (!Parse_Line(line, &parsed)) {
            Note_Unparsed(number, line);
            continue;
        }
        Trim(line);
        const Line_Ref at{number, line};
        const Setting_Row* row = Setting_Find(parsed.key);
        if (row == nullptr)
            Note_Unknown(at, parsed.key);
        else
            Note_Value(*row, at, parsed, true);
    }
}

int Legacy_Read_Config() {
    Module_Dir = Plat_Module_Dir();
    Open_Config_File();
    Legacy_Found.fill(false);
    Settings_Reset_Derived();
    Pmg_Server_Count = 0;

    char value[Value_Capacity + 1];
    Legacy_Log_Paths(value);
    Log_Restart();
    Log_Banner(Log_Stream);
    Log_Printf("Dir = %s\n", Module_Dir.c_str());
    Log_Printf("Cfg = %s\n", Config_Path.empty() ? "Not Found" : Config_Path.c_str());
    Log_Printf("Log = %s%s\n\n", log_dir.c_str(), log_name.c_str());
    if (Cfg_File == nullptr) Report_No_Config();

    int found_addresses = 0;
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) {
            char scratch[Value_Capacity + 1];
            if (Find_First("log_dir", scratch)) Log_Printf("- log_dir = %s\n", log_dir.c_str());
            if (Find_First("log_name", scratch)) Log_Printf("- log_file = %s\n", log_name.c_str());
            if (Find_First("log_archive", scratch)) Log_Printf("- log_archive = %d\n", log_archive);
        }
        for (size_t i = 0; i < Settings_Table_Size; ++i) {
            const Setting_Row& row = Settings_Table[i];
            if (!(row.variant & FOR_LEGACY)) continue;
            if ((row.role == ROLE_LOG_LATE) != (phase == 1)) continue;
            if (row.role == ROLE_LOG_PRE || row.role == ROLE_LOG_DIR || row.role == ROLE_DKP) continue;
            if (row.role == ROLE_COM_USB && Eft_Port_Kind != PORT_COM && Eft_Port_Kind != PORT_USB) continue;
            if (row.role == ROLE_USB && Eft_Port_Kind != PORT_USB) continue;
            bool found = Legacy_Read_Key(row);
            Legacy_Found[i] = found;
            if (found && row.role == ROLE_PMG_ADDR) ++found_addresses;
            if (found && row.role == ROLE_HOLVET) {
                int32_t opposite = holvet_extension ? 0 : 1;
                printer_receipt = opposite != 0;
                print_immediate = opposite;
                print_paper_cut = opposite;
            }
            if (row.role == ROLE_EFT_PORT) Derive_Port_Kind();
            if (row.target == &eft_ip_port && Eft_Is_Client && (eft_ip_addr.empty() || eft_ip_port == 0)) {
                Close_Config_File();
                return 0;
            }
        }
        if (phase == 0 && Eft_Port_Kind == PORT_USB) dtr_rts = -1;
    }

    Pmg_Server_Count = found_addresses < 1 ? 1 : found_addresses;
    Derive_Log_Levels();
    if (pmg_msg != 0) Pmg_Note.format("START %s", Time_Stamp_Short());
    Read_Dkp_File(18);
    if (dkp.empty()) {
        for (size_t i = 0; i < Settings_Table_Size; ++i)
            if (Settings_Table[i].role == ROLE_DKP && (Settings_Table[i].variant & FOR_LEGACY))
                Legacy_Read_Key(Settings_Table[i]);
    }
    Legacy_Check_Lines();
    Close_Config_File();
    Derive_Xml_Indent();
    Derive_Restart_Times(false);
    Legacy_Print_Dirs();
    return 1;
}

}  // namespace

int Read_Config() {
    if constexpr (Is_Legacy)
        return Legacy_Read_Config();
    else
        return Main_Read_Config();
}

int Read_Config_Quietly() {
    Settings_Reset();
    Module_Dir = Plat_Module_Dir();
    Open_Config_File();
    char value[Value_Capacity + 1];
    Pre_Read_Log_Path(value);
    if (Cfg_File == nullptr) return 0;
    Main_Scan(true);
    Close_Config_File();
    Derive_Port_Kind();
    Derive_Print_Dirs(false);
    return 1;
}

int Cfg_Get_Bool(const char* key, bool* out) {
    char value[Value_Capacity + 1];
    if (!Find_First(key, value)) return 0;
    *out = Parse_Number(value) == 1;
    return 1;
}

int Cfg_Get_Int(const char* key, int32_t* out) {
    char value[Value_Capacity + 1];
    if (!Find_First(key, value)) return 0;
    *out = static_cast<int32_t>(Clamp(Parse_Number(value), INT32_MIN, INT32_MAX));
    return 1;
}

int Cfg_Get_Long(const char* key, long* out) {
    char value[Value_Capacity + 1];
    if (!Find_First(key, value)) return 0;
    *out = static_cast<long>(Parse_Number(value));
    return 1;
}

int Cfg_Get_String(const char* key, char* out, size_t cap) {
    char value[Value_Capacity + 1];
    if (!Find_First(key, value)) return 0;
    Text_Copy(out, cap < Value_Capacity ? cap : Value_Capacity, value);
    return 1;
}

bool Setting_In_This_Build(const Setting_Row& row) { return (row.variant & (Is_Legacy ? FOR_LEGACY : FOR_MAIN)) != 0; }

Setting_Type Setting_Type_Here(const Setting_Row& row) { return Is_Legacy ? row.legacy_type : row.type; }

const Setting_Row* Setting_Find(const char* key) {
    for (size_t i = 0; i < Settings_Table_Size; ++i)
        if (Setting_In_This_Build(Settings_Table[i]) && strcmp(Settings_Table[i].key, key) == 0)
            return &Settings_Table[i];
    return nullptr;
}

void Setting_Value_Text(const Setting_Row& row, char* out, size_t cap) {
    switch (Setting_Type_Here(row)) {
        case SET_FLAG: Text_Format(out, cap, "%d", *static_cast<bool*>(row.target) ? 1 : 0); break;
        case SET_NOT_FLAG: Text_Format(out, cap, "%d", *static_cast<bool*>(row.target) ? 0 : 1); break;
        case SET_FLAG_INT:
        case SET_INT: Text_Format(out, cap, "%d", *static_cast<int32_t*>(row.target)); break;
        case SET_LONG: Text_Format(out, cap, "%ld", *static_cast<long*>(row.target)); break;
        case SET_PORT: Text_Format(out, cap, "%u", static_cast<unsigned>(*static_cast<uint16_t*>(row.target))); break;
        case SET_INT16: Text_Format(out, cap, "%d", *static_cast<int16_t*>(row.target)); break;
        case SET_TEXT: Text_Copy(out, cap, static_cast<const char*>(row.target)); break;
    }
}

void Settings_Apply_Defaults() {
    for (size_t i = 0; i < Settings_Table_Size; ++i) {
        const Setting_Row& row = Settings_Table[i];
        if (row.alias_of != nullptr) continue;
        Setting_Type type = Setting_Type_Here(row);
        if (type == SET_TEXT) {
            const char* def = Is_Legacy ? row.legacy_def_text : row.def_text;
            Text_Copy(static_cast<char*>(row.target), row.capacity, def != nullptr ? def : "");
        } else {
            Store_Number(row, type, Is_Legacy ? row.legacy_def : row.def);
        }
    }
}

void Config_Set_Root_Dir(const char* dir) {
    Root_Dir = dir != nullptr ? dir : "/";
    Add_Slash(Root_Dir);
}

void Config_Reset() {
    Close_Config_File();
    Config_Set_Root_Dir(nullptr);
    Note_Cut_Logged = false;
    Legacy_Found.fill(false);
    Legacy_Log_Base.clear();
}
