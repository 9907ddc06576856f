#pragma once
// The configuration file "zanther.cfg" beside the program and its loader.
//
// Every key the loader knows is one row of Settings_Table: its key, the type of
// its value, the slot it fills, the key whose value it shares (aliases), the
// programs that read it and its default. Adding a setting is one row of the
// table (shell/config.cpp) and its variable, declared in shell/settings.h and
// defined in shell/settings.cpp. Settings_Reset takes the defaults from the
// table, the loaders take the keys from it, and tests walk it.
//
// Line rules: a key, white space, "=", and a value word; "#" starts a comment;
// a line that changes nothing (an unknown key among them) is skipped and
// named in the log with its number, as is a number or text that is not taken
// as written, a port or daily time that cannot be used, a terminal port that
// names no port, and a key given again with another value. Numbers are
// decimal with an optional sign, read up to the first non-digit and saturated
// to the setting's type; a port outside 1..65535 and a number outside the few
// values of its setting (One_Of) are refused. Lines are read whole.
#include <cstddef>
#include <cstdint>

// Reads the configuration, opens or restarts the log and derives the values
// other subsystems read. Returns 1 when the file was read, 0 when none could
// be opened (the service) or a CLIENT terminal lacks its address (legacy).
int Read_Config();

// The configuration as a fresh start of the service will read it, for the
// installer that writes the service's sandbox from it: the settings from
// their defaults (last occurrence of a key), Module_Dir, Log_File_Path, Eft_Port_Kind and the print directories,
// with nothing logged, no note and no directory made. Returns 1 when the file
// was read, 0 when there is none.
int Read_Config_Quietly();

// The pre-readers: the first line of the file with this key. Each returns 1
// and fills out, or 0 and leaves out unchanged. Cfg_Get_Bool is on only for
// the number 1; Cfg_Get_String keeps at most 255 characters (and cap).
int Cfg_Get_Bool(const char* key, bool* out);
int Cfg_Get_Int(const char* key, int32_t* out);
int Cfg_Get_Long(const char* key, long* out);
int Cfg_Get_String(const char* key, char* out, size_t cap);

enum Setting_Type : uint8_t {
    SET_FLAG,      // on/off in a bool: on for any number but 0
    SET_FLAG_INT,  // on/off kept in an int32_t as 0 or 1
    SET_INT,       // int32_t
    SET_LONG,      // long
    SET_PORT,      // uint16_t, 1..65535
    SET_INT16,     // int16_t
    SET_TEXT,      // a word cut at the capacity
    SET_NOT_FLAG,  // on/off stored inverted into a bool (opi_no_close)
};

// Which program reads the key.
enum Setting_Variant : uint8_t { FOR_MAIN = 1, FOR_LEGACY = 2, FOR_BOTH = 3 };

// Rows whose key the loaders treat apart from the plain store.
enum Setting_Role : uint8_t {
    ROLE_PLAIN,
    ROLE_PMG_ADDR,  // gateway address of server `index`
    ROLE_PMG_PORT,  // gateway port of server `index`
    ROLE_LOG_PRE,   // log_name, log_size, log_archive: taken before the log opens
    ROLE_LOG_DIR,   // legacy log directory, taken before the log opens
    ROLE_LOG_LATE,  // legacy: read after every other key
    ROLE_KEY_TEXT,  // menu key text of Key_Text_Table row `index`
    ROLE_DKP,       // identifier; legacy reads "DKP.TXT" first
    ROLE_COM_USB,   // legacy: read only for a serial or USB terminal
    ROLE_USB,       // legacy: read only for a USB terminal
    ROLE_HOLVET,    // legacy: also turns three print settings to its opposite
    ROLE_PATH,      // a path: '\' is read as '/'
    ROLE_EFT_PORT,  // the terminal's port: its kind is derived from it
    ROLE_DAY_TIME,  // a daily time "h:mm[:ss]"; index 1: all zeros is off
};

struct Setting_Row {
    const char* key;
    Setting_Type type;         // in the service
    Setting_Type legacy_type;  // in the legacy program
    uint8_t variant;           // Setting_Variant
    uint8_t role;              // Setting_Role
    int8_t index;
    void* target;
    size_t capacity;           // SET_TEXT only
    const char* alias_of;      // key of the row that owns the value, or nullptr
    int64_t def;
    int64_t legacy_def;
    const char* def_text;
    const char* legacy_def_text;
    // A number that takes one of a few values: set_low..set_high. A value
    // outside is refused (the setting keeps its value) and named in the log.
    // No set when set_low > set_high; on/off types never have one. With
    // set_or_below a value below set_low is taken too: it means what set_low
    // does ("0 or below: not supported").
    int32_t set_low = 0;
    int32_t set_high = -1;
    bool set_or_below = false;

    constexpr Setting_Row Main_Only() const {
        Setting_Row r = *this;
        r.variant = FOR_MAIN;
        return r;
    }
    constexpr Setting_Row Legacy_Only() const {
        Setting_Row r = *this;
        r.variant = FOR_LEGACY;
        return r;
    }
    constexpr Setting_Row Alias_Of(const char* owner) const {
        Setting_Row r = *this;
        r.alias_of = owner;
        return r;
    }
    constexpr Setting_Row Legacy_Default(int64_t v) const {
        Setting_Row r = *this;
        r.legacy_def = v;
        return r;
    }
    constexpr Setting_Row Legacy_Text(const char* v) const {
        Setting_Row r = *this;
        r.legacy_def_text = v;
        return r;
    }
    constexpr Setting_Row Legacy_Type(Setting_Type t) const {
        Setting_Row r = *this;
        r.legacy_type = t;
        return r;
    }
    constexpr Setting_Row One_Of(int32_t low, int32_t high) const {
        Setting_Row r = *this;
        r.set_low = low;
        r.set_high = high;
        return r;
    }
    constexpr Setting_Row Or_Below() const {
        Setting_Row r = *this;
        r.set_or_below = true;
        return r;
    }
    constexpr Setting_Row Role(Setting_Role role_, int index_ = 0) const {
        Setting_Row r = *this;
        r.role = role_;
        r.index = static_cast<int8_t>(index_);
        return r;
    }
};

extern const Setting_Row Settings_Table[];
extern const size_t Settings_Table_Size;

// True when this program reads the row's key.
bool Setting_In_This_Build(const Setting_Row& row);
// The row's type in this program.
Setting_Type Setting_Type_Here(const Setting_Row& row);
// The row this program reads under key, or nullptr.
const Setting_Row* Setting_Find(const char* key);
// The value of the row's slot as the log shows numbers and texts.
void Setting_Value_Text(const Setting_Row& row, char* out, size_t cap);
// Puts every setting to its default (called by Settings_Reset).
void Settings_Apply_Defaults();

// The root folder in which "DKP.TXT" is looked for first ("/"); tests point it
// at a temporary folder. nullptr restores "/".
void Config_Set_Root_Dir(const char* dir);
// Closes a configuration file left open and restores the root folder (tests).
void Config_Reset();
