#pragma once
// Every setting of the configuration file as one static value named after its
// key, with its default, plus the values derived from the settings. Keys that
// set the same value (aliases) share one variable; the comments below name
// them. The defaults live only in the rows of Settings_Table (defined in
// shell/config.cpp, declared in shell/config.h), one row per key;
// Settings_Reset applies them and puts the derived values back to their
// start-up state.
#include <cstdint>

#include "legacy/variant.h"
#include "platform/text.h"

// ---- Settings (defaults in Settings_Table) ----
// Wide enough for a whole device path such as /dev/serial/by-id/...: a cut
// path would name another device or none.
extern Text<255> eft_port;
extern int32_t eft_speed;
extern Text<19> eft_ip_addr;
extern uint16_t eft_ip_port;
extern int32_t eft_codepage;
extern bool com_purge;
extern int32_t com_restart;
extern Text<19> usb_ser;
extern int32_t keep_alive;
extern bool eft_get_info;
extern int32_t ack_delay;
extern int32_t timeout_resp;
extern int32_t timeout_rw_com;
extern int32_t timeout_rw_lan;
extern int32_t read_total_timeout;
extern int32_t timeout_usb_on;
extern int32_t timeout_usb_off;
extern int32_t timeout_trn_req;
extern bool abort_message;
extern int32_t timeout_ack;
extern int32_t timeout_eft_t0;
extern int32_t timeout_eft_t1;
extern int32_t timeout_eft_t2;
extern int32_t MAX_TIME_NO_MESSAGE;
extern int32_t zanther_id;
extern Text<99> pmg_addr[4];
extern uint16_t pmg_port[4];
// Gateway TLS: 0 or below plain TCP, 10 TLS 1.0, 11 TLS 1.1, other values
// TLS 1.2 (the legacy program: any value above 0 is TLS 1.0). Test it with
// Pmg_Tls_On only.
extern int32_t pmg_tls;
// "pmg_ssl" sets pmg_tls
inline bool Pmg_Tls_On() { return pmg_tls > 0; }
extern Text<29> ssl_cert;
extern int32_t timeout_connect;
extern int32_t tmt_pmg_rw;
extern int32_t pmg_pre_open;
extern int32_t timeout_pmg_preopen;
extern bool pmg_can;
extern int32_t pmg_auto_nak;
extern int32_t pmg_auto_can;
extern bool pmg_resp_close;
extern int32_t pmg_msg;
// "com_speed" sets eft_speed
extern int32_t dtr_rts;
extern int32_t keep_alive_send;
extern int32_t keep_alive_nak;
// Abort mode: the legacy program reads it (default 0, not supported); the
// service has no key and always uses mode 1.
extern int32_t abort_request;
// The legacy program's gateway servers (keys "remoteIP_%u", "remotePort_%u");
// the server count is the number of addresses found, at least 1.
extern Text<99> remoteIP[4];
extern uint16_t remotePort[4];
extern Text<19> pos_main_addr;
// "opi_main_addr" sets pos_main_addr
extern uint16_t pos_main_port;
// "opi_main_port" sets pos_main_port
extern uint16_t pos_device_port;
// "opi_device_port" sets pos_device_port
extern bool opi_req_reopen;
extern int32_t opi_res_close;
extern int32_t opi_close_delay;
extern int32_t timeout_opi_t0;
extern int32_t timeout_opi_t1;
extern int32_t timeout_opi_t2;
extern int32_t timeout_opi_t3;
extern int32_t timeout_opi_t3d;
extern int32_t timeout_opi_t3m;
extern int32_t timeout_opi_t3t;
extern int32_t timeout_opi_t4;
extern bool dev_reopen;
extern int32_t dev_reopen_delay;
extern int32_t dev_open_delay;
extern int32_t dev_req_delay;
extern bool dev_req_close;
extern int32_t dev_req_close_delay;
extern bool dev_res_close;
// "opi_no_close" sets dev_res_close to the opposite of its value
extern int32_t dev_res_delay;
extern int32_t dev_res_ack;  // legacy: on/off, stored as 0 or 1
extern int32_t device_event;
extern bool device_event_close;
extern int32_t disp_lines;
// "display_lines" sets disp_lines
extern int32_t disp_length;
// "display_length" sets disp_length
extern int32_t disp_reduction;
// "display_reduction" sets disp_reduction
extern bool disp_log;
extern int32_t disp_msg;
// "display_msg" sets disp_msg
extern int32_t disp_delay;
extern int32_t dev_disp_disable;
extern bool dev_disp_close;
extern int32_t disp_reopen_delay;
extern int32_t disp_open_delay;
extern int32_t disp_req_delay;
extern int32_t disp_close_delay;
extern int32_t menu_opt;
extern int32_t menu_confirm;
extern bool menu_erase;
extern int16_t menu_timeout;
extern int32_t card_num_confirm;
extern int32_t signature_confirm;
extern int32_t menu_reopen_delay;
extern int32_t menu_open_delay;
extern int32_t menu_req_delay;
extern int32_t menu_close_delay;
extern int32_t menu_delay;
extern Text<20> bt_enter;
extern Text<20> bt_cancel;
extern Text<20> bt_no;
extern Text<20> bt_yes;
extern bool trn_req_reopen;
extern int32_t TrnResClose;
// "reopen_opi" sets dev_reopen
extern int32_t DevResDelay;
extern int32_t DisplayDelay;
extern bool holvet_extension;
// "print_extension" sets holvet_extension
extern bool printer_receipt;
// The legacy program reads these three as on/off (stored as 0 or 1).
extern int32_t print_immediate;
extern int32_t print_complete;
extern int32_t print_paper_cut;
extern int32_t print_shift;
extern int32_t print_length;
extern int32_t print_reduction;
extern int32_t print_no;
extern int32_t print_receipt;
extern int32_t print_format;
// "print_bold" sets print_format; the legacy program keeps it apart.
extern int32_t print_bold;
extern int32_t print_opi_recode;
extern int32_t REDIRECT_PRINT2FILE;
// The two copy directories as configured (a backslash read as '/'); the loader
// derives print_file_dir and print_eod_dir from them.
extern Text<259> REDIRECT_PRINT2FILE_PATH;
// "print_to_file_path" sets REDIRECT_PRINT2FILE_PATH
extern int32_t print_file_eod;
extern Text<259> REDIRECT_PRINTEOD2FILE_PATH;
// "print_file_eod_path" sets REDIRECT_PRINTEOD2FILE_PATH
extern int32_t print_reopen_delay;
extern int32_t print_open_delay;
extern int32_t print_req_delay;
extern int32_t print_close_delay;
extern bool atc;
extern bool text_code;
extern bool vantor;
extern Text<19> dkp;
extern bool paysafecard_online;
extern int32_t amount_check;
extern int32_t cash_back;
extern int32_t amount_with_casback;  // legacy: on/off, stored as 0 or 1
extern bool abort_reversal;
extern int32_t payment_reversal;  // legacy: on/off, stored as 0 or 1
extern int32_t pre_trn_req;
extern bool change_reconciliation;
extern int32_t request_id;
extern bool sequence_id;
extern bool transaction_id;
extern int32_t reference_number;
extern int32_t transaction_number;
extern bool aid_parameter;
extern bool response_comment;
extern bool resp_repeat_check;
extern bool resp_repeat_error;
extern int32_t repeat_last_msg;
extern int32_t administration;
extern int32_t abort_response;
extern int16_t currency;
extern int16_t expiry_date;
extern int32_t xml_opt;
extern int32_t xml_delim;
extern bool xml_quot;
extern int32_t no_diacritics;
// Key "log": the C library owns the name log, so the value is log_bits.
extern int32_t log_bits;
extern Text<255> log_name;
extern long log_size;
extern int32_t log_archive;
extern Text<9> log_restart;
extern Text<255> restart;
extern int32_t scan;
extern bool log_scan;
extern Text<24> ET02;
extern Text<24> ET05;
extern Text<24> ET06;
extern Text<24> ET07;
extern Text<24> ET08;
extern Text<31> config_id;
extern int32_t print_no_merchant;
extern bool print_to_cp852;
// "print_to_file" sets REDIRECT_PRINT2FILE
extern bool halden_card;
// "vestro_card" sets halden_card
extern bool RRN;
extern int32_t request_init;
// Legacy: the log directory (configured as a word of at most 255
// characters); the loader leaves the whole folder in it with a trailing '/'.
extern Path_Text log_dir;
extern bool log_keepalive;
extern bool log_charge;
extern int32_t log_delay;
extern bool log_timeout;
extern int32_t log_pmg;

// ---- Derived values ----
extern Path_Text Module_Dir;     // program directory with trailing '/'
extern Path_Text Config_Path;    // configuration file; empty when none was opened
extern Path_Text Log_File_Path;  // the log file
extern bool Log_Dated;           // log_name "date": a dated file per restart

// Log levels: -1 silent, 0 default; bits add dumps (terminal: 1 text, 2 hex;
// POS: above 0 the whole XML). The Brief switches gate the one-line summaries.
extern int Eft_Log_Level;
extern int Pos_Log_Level;
extern bool Eft_Log_Brief;
extern bool Pos_Log_Brief;

// The terminal's port kind from eft_port: a path (wherever it lies) or a value
// holding "COM" names a serial port, "USB"/"usb" the USB serial port, "CLIENT"
// a TCP client to the terminal, "LAN" in any case the terminal listener;
// anything else no port (PORT_NONE, as without a configuration; the legacy
// program keeps PORT_LAN for it and listens only for "LAN" itself).
enum Port_Kind { PORT_NONE, PORT_COM, PORT_USB, PORT_CLIENT, PORT_LAN };
extern Port_Kind Eft_Port_Kind;
extern bool Eft_Is_Client;

// Gateway servers accepted from pmg_addr_0..3 (the one tried next is
// shell/gateway_choice.h).
inline constexpr int Pmg_Server_Max = 4;
extern int Pmg_Server_Count;

// Daily log-restart and self-restart times.
struct Day_Time {
    int hour;
    int minute;
    int second;
};
extern Day_Time Log_Restart_Time;
extern bool Log_Restart_Enabled;
extern Day_Time Restart_Time;
extern bool Restart_Enabled;

// Indentation put before an element at nesting levels 0..3 (from xml_delim).
extern Text<8> Xml_Indent[4];

// Receipt directory and the two copy directories (with trailing '/'), derived
// from REDIRECT_PRINT2FILE, print_file_eod and the two path settings; empty
// when writing or copying files is off or the directory could not be made.
extern Path_Text Print_Dir;
extern Path_Text print_file_dir;
extern Path_Text print_eod_dir;

void Settings_Reset();
// Puts the values derived from the settings back to their state before any
// load (the loader does so before it derives them again).
void Settings_Reset_Derived();
