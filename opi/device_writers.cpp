/*
 * Builds DeviceRequest XML documents for events, display, print, menu and private data, each into
 * the caller's buffer. A writer calls Begin, which leaves the root's start tag open, then adds
 * attributes and body, and ends with End, which gives the length or a negative value. Text is
 * split into lines and altered by the settings while still single-byte, and converted as it enters
 * the document. Values come from the shared Opi_Request, Opi_Device_Request and Opi_Response, so
 * these must be filled first. Some writers also change shared state: the event's RequestID, the
 * print target and the menu flags.
 */
#include "opi/device_writers.h"

#include <cstring>
#include <iterator>

#include "channels/channels.h"
#include "opi/answer_state.h"
#include "legacy/variant.h"
#include "opi/codepage.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"

namespace {

// What was cut or capped while one document was written; each is logged
// once.
struct Cut_Notes {
    bool line_cut = false;
    bool width_capped = false;
};

// The flag is set before logging and lives in the caller's Cut_Notes, so a document with many long
// lines gives one log entry, while the next document starts with fresh notes and can log again.
void Note_Line_Cut(Cut_Notes* notes, size_t slot) {
    if (notes->line_cut) return;
    notes->line_cut = true;
    Log_Head_Begin("POS", "--");
    Log_Line_Add(" DeviceRequest LINE CUT AT %zu CHARACTERS\n", slot);
    Log_Line_Write();
}

void Note_Width_Capped(Cut_Notes* notes, int width, size_t slot) {
    if (notes->width_capped) return;
    notes->width_capped = true;
    Log_Head_Begin("POS", "--");
    Log_Line_Add(" DeviceRequest WIDTH %d HELD TO %zu CHARACTERS\n", width, slot);
    Log_Line_Write();
}

// Start of every DeviceRequest: the declaration and the root's start tag up
// to its RequestType attribute.
void Begin(Xml_Builder* b, char* out, size_t size, const char* request_type) {
    Xml_Start(b, out, size);
    Xml_Write_Declaration(b);
    Xml_Level(b, 0);
    Xml_Put(b, "<DeviceRequest");
    Xml_Attr(b, "RequestType", request_type);
}

// The end tag; the display and print writers put the level-0 text after it,
// the others a newline when xml_delim is above 0.
int End(Xml_Builder* b, bool level_after) {
    // Finishing comes after the last text so that the length covers the whole document. A negative
    // length is logged as too long and passed on, so callers must test the sign before using it as
    // a size.
    Xml_Level(b, 0);
    Xml_Put(b, "</DeviceRequest>");
    if (level_after)
        Xml_Level(b, 0);
    else if (xml_delim > 0)
        Xml_Put(b, "\n");
    const int length = Xml_Finish(b);
    if (length < 0) Opi_Log_Too_Long("DeviceRequest", b->size);
    return length;
}

// The first byte is read without a test for null, so value must point to a string. The result is
// one of the two arguments, not a copy, and lives only as long as that argument does.
const char* Or(const char* value, const char* fallback) { return value[0] != '\0' ? value : fallback; }

// Takes the next line of text (up to a newline or the end) into line (slot
// bytes), dropping bytes below 0x20. Returns the position after the line's
// newline, or null at the end of the text.
const char* Next_Display_Line(const char* p, char* line, size_t slot, Cut_Notes* notes) {
    // slot counts characters without the terminator, so the buffer needs slot + 1 bytes.
    // Characters beyond the slot are still consumed, which keeps the rest of a long line from
    // turning into a line of its own.
    size_t n = 0;
    for (; *p != '\0' && *p != '\n'; ++p) {
        // The cast matters where char is signed: accented letters from 0x80 up would be negative
        // there and would be dropped as control bytes. A carriage return is dropped here too, so
        // "\r\n" ends one line.
        if (static_cast<unsigned char>(*p) < 0x20) continue;
        if (n < slot)
            line[n++] = *p;
        else
            Note_Line_Cut(notes, slot);
    }
    line[n] = '\0';
    if (*p == '\0') return nullptr;
    ++p;
    // A newline at the very end opens no further line: "A\n" gives "A" and null, while "A\n\nB"
    // gives "A", an empty line and "B". Empty text gives one empty line and null.
    return *p == '\0' ? nullptr : p;
}

// Trim and centre in width, width held to the slot.
void Centre(char* line, size_t slot, int width, Cut_Notes* notes) {
    // A width of 0 or less switches centring off and leaves the line as it is. It also makes the
    // cast to size_t below sound, since a negative width would become a huge number.
    if (width <= 0) return;
    if (static_cast<size_t>(width) > slot) {
        Note_Width_Capped(notes, width, slot);
        width = static_cast<int>(slot);
    }
    Center_Text(line, slot, width);
}

// Serves the menu's lines, which carry no attributes; the display and print writers build the
// element themselves because they may add some.
void Text_Line(Xml_Builder* b, const char* line) {
    Xml_Level(b, 2);
    Xml_Put(b, "<TextLine>");
    Xml_Eft_Text(b, line);
    Xml_Put(b, "</TextLine>");
}

}  // namespace

// Writes its header attributes one by one, where the other writers call Xml_Write_Header_Attrs,
// and therefore closes the root's start tag itself with '>'.
int DevReq_Write_Event(char* out, const char* event_type, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Begin(b, out, size, Or(Opi_Device_Request.RequestType.c_str(), "Event"));
    if (!Opi_Request.ApplicationSender.empty()) Xml_Attr(b, "ApplicationSender", Opi_Request.ApplicationSender.c_str());
    Xml_Attr(b, "WorkstationID", Opi_Request.WorkstationID.c_str());
    // The request's id is stored in the shared device request before it is written, so the area
    // afterwards holds the same RequestID as the document.
    Opi_Device_Request.RequestID = Opi_Request.RequestID;
    Xml_Attr(b, "RequestID", Opi_Device_Request.RequestID.c_str());
    if (sequence_id) Xml_Attr(b, "SequenceID", Opi_Device_Request.SequenceID.c_str());
    Xml_Put(b, ">");
    Xml_Level(b, 1);
    Xml_Put(b, "<Event");
    Xml_Attr(b, "EventType", event_type != nullptr ? event_type : "");
    Xml_Put(b, "/>");
    return End(b, false);
}

int DevReq_Write_Input_In_Progress(char* out, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Begin(b, out, size, "Event");
    Xml_Write_Header_Attrs(b, 1);
    Xml_Level(b, 1);
    Xml_Put(b, "<Event EventType=\"GetCustomerInputInProgress\"/>");
    return End(b, false);
}

int DevReq_Write_Display(const char* text, char* out, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Cut_Notes notes;
    Begin(b, out, size, "Output");
    Xml_Write_Header_Attrs(b, 1);
    Xml_Level(b, 1);
    Xml_Put(b, "<Output");
    // The fallback goes into the document alone; the shared OutDeviceTarget stays empty, unlike in
    // DevReq_Write_Print, which stores its default.
    Xml_Attr(b, "OutDeviceTarget", Or(Opi_Device_Request.OutDeviceTarget.c_str(), "CashierDisplay"));
    Xml_Put(b, ">");
    const char* p = text != nullptr ? text : "";
    char line[Display_Line_Slot + 1];
    // The body runs before the test, so null or empty text still gives one TextLine, and the
    // Output element is not left without a line.
    do {
        p = Next_Display_Line(p, line, Display_Line_Slot, &notes);
        // Strip_Diacritics works on Windows-1250 bytes, so it has to run before Xml_Eft_Text
        // converts the line.
        if (no_diacritics != 0) Strip_Diacritics(line);
        Centre(line, Display_Line_Slot, disp_length, &notes);
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine");
        // Every line of the text gets the same TextCode, since the value belongs to the request
        // and not to a line. The legacy variant does not write the attribute at all.
        if constexpr (!Is_Legacy)
            if (atc && text_code && !Opi_Device_Request.TextCode.empty())
                Xml_Attr(b, "TextCode", Opi_Device_Request.TextCode.c_str());
        Xml_Put(b, ">");
        Xml_Eft_Text(b, line);
        Xml_Put(b, "</TextLine>");
    } while (p != nullptr);
    Xml_Level(b, 1);
    Xml_Put(b, "</Output>");
    return End(b, true);
}

int DevReq_Write_Private_Data(char* out, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Begin(b, out, size, Opi_Device_Request.RequestType.c_str());
    Xml_Write_Header_Attrs(b, 1);
    Xml_Level(b, 1);
    Xml_Put(b, "<PrivateData>");
    // The JSON is converted and escaped straight into the document, so its
    // growth (up to six bytes for one) is bounded by the document's buffer
    // alone.
    Xml_Level(b, 2);
    Xml_Put(b, "<JSON>");
    Xml_Eft_Text(b, Opi_Device_Request.JSON.c_str());
    Xml_Put(b, "</JSON>");
    // This is the field Timeout; the menu's command reads a different one, TimeOut. Setting one
    // has no effect on the other's document.
    if (!Opi_Device_Request.Timeout.empty()) {
        Xml_Level(b, 2);
        Xml_Put(b, "<Timeout>");
        Xml_Value(b, Opi_Device_Request.Timeout.c_str(), false);
        Xml_Put(b, "</Timeout>");
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</PrivateData>");
    return End(b, false);
}

namespace {

// A menu line rewritten by menu_opt; n is its length before.
void Menu_Line_Options(char* line, size_t slot) {
    // The length is taken before any rewriting, because the replacement text is centred in the
    // space the original line filled.
    const size_t n = strlen(line);
    // Bit 1 takes precedence over bit 2: with menu_opt 3 lines holding '=' or '[' are blanked and
    // the yes/no rewriting below is not reached. Bit 4 is tested separately and combines with
    // either.
    if ((menu_opt & 1) != 0) {
        if (strchr(line, '=') != nullptr || strchr(line, '[') != nullptr) {
            // The line is overwritten with as many spaces as it had characters, so it still
            // appears in the menu as a blank line and the number of lines stays the same.
            memset(line, ' ', n);
            line[n] = '\0';
        }
    } else if ((menu_opt & 2) != 0) {
        if (strstr(line, "Ano") != nullptr || strstr(line, "\xC1no") != nullptr) {
            // 0xC1 is the capital A with acute in Windows-1250. The Slovak text needs both words:
            // a line with "\xC1no" but without "Nie" becomes "0=Ano 1=Ne".
            const bool slovak = strstr(line, "\xC1no") != nullptr && strstr(line, "Nie") != nullptr;
            Text_Copy(line, slot, slovak ? "0=\xC1no 1=Nie" : "0=Ano 1=Ne");
            // A line of 20 characters, for example, ends up as the 10 characters of "0=Ano 1=Ne"
            // centred in a width of 20.
            Center_Text(line, slot, static_cast<int>(n));
        }
    }
    // Looks at the line as the steps above left it, so a prompt that bit 1 has blanked is no
    // longer found.
    if ((menu_opt & 4) != 0 && strstr(line, "Pros\xEDm potvr\xEFte.") != nullptr) {
        const size_t m = strlen(line);
        Text_Copy(line, slot, "0=Ano  1=Ne");
        Center_Text(line, slot, static_cast<int>(m));
    }
}

}  // namespace

namespace {

// The menu's processed lines, for the caller's inline log under disp_log.
Text<Opi_Text_Lines> Menu_Collected;

// The menu's text lines, each rewritten by the menu settings, centred,
// logged where asked and written. Under disp_log the caller's text is
// replaced by the lines as written.
void Menu_Text_Lines(Xml_Builder* b, char* text, size_t text_cap) {
    Cut_Notes notes;
    Menu_Collected.clear();
    // Lines are logged here only when disp_log is off; with it on they are collected for the
    // caller to log, which avoids logging them twice.
    const bool log_lines = !disp_log && ((Eft_Log_Brief && Pos_Log_Brief) || Pos_Main == 0);
    const char* p = text != nullptr ? text : "";
    char line[Display_Line_Slot + 1];
    do {
        p = Next_Display_Line(p, line, Display_Line_Slot, &notes);
        // This must come before Strip_Diacritics, because it searches for words with accented
        // bytes that would no longer match once replaced by plain letters.
        Menu_Line_Options(line, Display_Line_Slot);
        if (no_diacritics != 0) Strip_Diacritics(line);
        Centre(line, Display_Line_Slot, disp_length, &notes);
        if (log_lines) Log_Printf(" '%s'\n", line);
        if (disp_log) {
            // Lines are collected after all rewriting, each with a newline, so "A\nB" comes back
            // as "A\nB\n" when no setting changes the lines.
            Menu_Collected.append(line);
            Menu_Collected.append("\n");
        }
        Text_Line(b, line);
    } while (p != nullptr);
    Log_Line_Flush();
    // The copy waits until the loop is over because p walks through text itself; writing earlier
    // would change lines not yet read. The caller must therefore pass a writable buffer of
    // text_cap.
    if (disp_log && text != nullptr) Text_Copy(text, text_cap, Menu_Collected.c_str());
}

// The menu items, numbered from 0; the number of items written. A yes/no
// pair marks the menu as one.
int Menu_Items(Xml_Builder* b, const char* const* items) {
    int count = 0;
    // The list ends at a null pointer or at an empty string, and a null list counts as no items.
    // An array without such an end would be read past its last entry.
    for (; items != nullptr && items[count] != nullptr && items[count][0] != '\0'; ++count) {
        const char* item = items[count];
        // A match changes the two shared flags and nothing here sets them back, so a menu without
        // a yes/no item leaves them as it found them.
        if (bt_yes == item || bt_no == item) {
            Menu_Has_Enter = false;
            Menu_Yes_No = true;
        }
        Xml_Level(b, 2);
        Xml_Printf(b, "<TextLine MenuItem=\"%d\">", count);
        Xml_Eft_Text(b, item);
        Xml_Put(b, "</TextLine>");
    }
    return count;
}

// The cashier keyboard's command: a menu, or under menu_confirm a
// confirmation or any key for fewer than two items.
void Menu_Input(Xml_Builder* b, int item_count) {
    Xml_Level(b, 1);
    Xml_Put(b, "<Input InDeviceTarget=\"CashierKeyboard\">");
    Xml_Level(b, 2);
    Xml_Put(b, "<Command");
    if (!Opi_Device_Request.TimeOut.empty()) Xml_Attr(b, "TimeOut", Opi_Device_Request.TimeOut.c_str());
    Xml_Put(b, ">");
    // Two or more items give GetMenu whatever the setting. With none or one, menu_confirm 1 gives
    // GetConfirmation, 2 gives GetAnyKey, and other values keep GetMenu.
    const char* command = "GetMenu";
    if (item_count < 2) {
        if (menu_confirm == 1)
            command = "GetConfirmation";
        else if (menu_confirm == 2)
            command = "GetAnyKey";
    }
    Xml_Put(b, command);
    Xml_Put(b, "</Command>");
    Xml_Level(b, 1);
    Xml_Put(b, "</Input>");
}

// The card's values the POS may want beside the menu, those set only.
void Menu_Private_Data(Xml_Builder* b) {
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    struct Child {
        const char* name;
        const char* value;
    };
    // The tables hold pointers into the shared device request, so they are built anew on each call
    // and must not outlive it. Making them static would keep pointers from the first call.
    const Child zanther_children[] = {
        {"CardCircuit", d.CardCircuit.c_str()}, {"CardCircuitCode", d.CardCircuitCode.c_str()},
        {"EventType", d.EventType.c_str()},     {"IIN", d.IIN.c_str()},
        {"FinalAmountChangeEnabled", d.FinalAmountChangeEnabled.c_str()},
    };
    // The legacy program's names, spelling included, as its POS expects them.
    const Child legacy_children[] = {
        {"CardCurcuit", d.CardCircuit.c_str()},
        {"CardCurcuitCode", d.CardCircuitCode.c_str()},
        {"EventType", d.EventType.c_str()},
    };
    struct Child_List {
        const Child* rows;
        size_t count;
    };
    const Child_List list = Is_Legacy ? Child_List{legacy_children, std::size(legacy_children)}
                                      : Child_List{zanther_children, std::size(zanther_children)};
    bool any = false;
    // A first pass looks for any set value, so that no empty PrivateData element is written when
    // all are empty.
    for (size_t i = 0; i < list.count; ++i) any = any || list.rows[i].value[0] != '\0';
    if (!any) return;
    Xml_Level(b, 1);
    Xml_Put(b, "<PrivateData>");
    for (size_t i = 0; i < list.count; ++i) {
        if (list.rows[i].value[0] == '\0') continue;
        Xml_Level(b, 2);
        Xml_Printf(b, "<%s>", list.rows[i].name);
        Xml_Value(b, list.rows[i].value, false);
        Xml_Printf(b, "</%s>", list.rows[i].name);
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</PrivateData>");
}

}  // namespace

// The text lines go first and the items second, inside one Output element; the item count then
// decides the command in the Input element, so Menu_Items has to run before Menu_Input.
int DevReq_Write_Menu(char* text, size_t text_cap, const char* const* items, char* out, size_t size) {
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Begin(b, out, size, Opi_Device_Request.RequestType.c_str());
    Xml_Write_Header_Attrs(b, 1);
    Xml_Level(b, 1);
    Xml_Put(b, "<Output");
    Xml_Attr(b, "OutDeviceTarget", Opi_Device_Request.OutDeviceTarget.c_str());
    Xml_Put(b, ">");
    // The erase line stands ahead of the menu's own lines, so in document order it precedes the
    // text it makes room for.
    if (menu_erase) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine Erase=\"true\"></TextLine>");
    }
    Menu_Text_Lines(b, text, text_cap);
    const int item_count = Menu_Items(b, items);
    Xml_Level(b, 1);
    Xml_Put(b, "</Output>");
    Menu_Input(b, item_count);
    Menu_Private_Data(b);
    return End(b, false);
}

namespace {

enum Print_Style { STYLE_NONE, STYLE_EMPHASIS, STYLE_BAR_CODE, STYLE_SMALL, STYLE_NORMAL };

// The attribute a style marker gives under the settings, or null for none.
const char* Style_Attribute(Print_Style style) {
    if constexpr (Is_Legacy) {
        // In the legacy variant print_format 0 switches off every style, bar codes included.
        if (print_format <= 0) return nullptr;
        switch (style) {
            case STYLE_EMPHASIS:
                // The legacy program chooses Bold or Double by print_bold.
                if (print_bold == 1) return " CharStyle1=\"Bold\"";
                if (print_bold == 2) return " Width=\"Double\"";
                return nullptr;
            case STYLE_BAR_CODE: return " CharStyle1=\"Code128\"";
            case STYLE_SMALL: return " CharStyle1=\"Small\"";
            case STYLE_NORMAL: return print_format > 1 ? " CharStyle1=\"Normal\"" : nullptr;
            default: return nullptr;
        }
    }
    // Tested before print_format, so a bar code keeps its style even when the other styles are
    // switched off.
    if (style == STYLE_BAR_CODE) return " CharStyle1=\"Code128\"";
    if (print_format <= 0) return nullptr;
    switch (style) {
        case STYLE_EMPHASIS:
            // Emphasis depends on the exact value: 1 gives bold, 2 gives double width, and a
            // higher print_format gives none, although small and normal still apply.
            if (print_format == 1) return " CharStyle1=\"Bold\"";
            if (print_format == 2) return " Width=\"Double\"";
            return nullptr;
        case STYLE_SMALL: return " CharStyle1=\"Small\"";
        case STYLE_NORMAL: return " CharStyle1=\"Normal\"";
        default: return nullptr;
    }
}

// Unlike on the display, a carriage return and a form feed end a line too, so "A\r\nB" gives "A",
// an empty line and "B".
bool Print_Line_End(char c) { return c == '\0' || c == '\n' || c == '\f' || c == '\r'; }

// Takes the next print line into line (slot bytes): bytes from 0x20 up are
// kept, the markers set the style attribute (the last marker that gives one
// wins, so a line carries at most one), other control bytes are dropped.
// Returns the position after the line's end byte, or null at the end.
const char* Next_Print_Line(const char* p, char* line, size_t slot, const char** style, Cut_Notes* notes) {
    size_t n = 0;
    *style = nullptr;
    for (; !Print_Line_End(*p); ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) {
            Print_Style marker = STYLE_NONE;
            if (c == 0x0F) marker = STYLE_EMPHASIS;
            if (c == 0x10) marker = STYLE_BAR_CODE;
            if (c == 0x11) marker = STYLE_SMALL;
            if (c == 0x14) marker = STYLE_NORMAL;
            const char* attribute = Style_Attribute(marker);
            // A marker without an attribute under the settings leaves an earlier one standing.
            // Markers are handled ahead of the slot test, so one placed behind the cut still
            // styles the line.
            if (attribute != nullptr) *style = attribute;
            continue;
        }
        if (n < slot)
            line[n++] = *p;
        else
            Note_Line_Cut(notes, slot);
    }
    line[n] = '\0';
    if (*p == '\0') return nullptr;
    ++p;
    return *p == '\0' ? nullptr : p;
}

// The last search contains a Windows-1250 byte, so the line must be tested before Strip_Diacritics
// has changed it.
bool Legacy_Reduction_Drops(const char* line) {
    return Is_Blank(line) != 0 || strstr(line, "potvrzeno") != nullptr || strstr(line, "Uschovejte") != nullptr ||
           strstr(line, "D\xECkujeme") != nullptr;
}

void Extension_Attr(Xml_Builder* b, const char* name, const char* value) {
    if (value[0] != '\0') Xml_Attr(b, name, value);
}

void Write_Holvet_Extension(Xml_Builder* b, int receipt_type) {
    const Opi_Device_Request_Area& d = Opi_Device_Request;
    const Opi_Response_Area& r = Opi_Response;
    if constexpr (Is_Legacy) {
        // The legacy variant writes the element only when ExtPrintType is set, and takes its
        // values from the device request's Ext fields, except for the TransactionID, which comes
        // from the response.
        if (!holvet_extension || d.ExtPrintType.empty()) return;
        Xml_Level(b, 1);
        Xml_Put(b, "<Holvet_Extension");
        Xml_Attr(b, "PrintType", d.ExtPrintType.c_str());
        Extension_Attr(b, "OriginalAmount", d.ExtOriginalAmount.c_str());
        Extension_Attr(b, "PaymentAmount", d.ExtPaymentAmount.c_str());
        Extension_Attr(b, "CashBackAmount", d.ExtCashBackAmount.c_str());
        Extension_Attr(b, "CardCircuit", d.ExtCardCircuit.c_str());
        Extension_Attr(b, "CardPAN", d.ExtCardPAN.c_str());
        Extension_Attr(b, "CardEXP", d.ExtCardEXP.c_str());
        Extension_Attr(b, "ApprovalCode", d.ExtApprovalCode.c_str());
        Extension_Attr(b, "TransactionID", r.TransactionID.c_str());
        Extension_Attr(b, "ResponseCode", d.ExtResponseCode.c_str());
        Xml_Put(b, "/>");
        return;
    }
    if (!holvet_extension) return;
    Xml_Level(b, 1);
    Xml_Put(b, "<Holvet_Extension");
    if (!d.ExtPrintType.empty()) {
        Xml_Attr(b, "PrintType", d.ExtPrintType.c_str());
    } else {
        // Without a given type the value is summed from the receipt's bits: customer and signature
        // without error give 2 + 4 + 128 = 134, while the error bit alone gives 1 + 16 = 17.
        int type = (receipt_type & Receipt_Customer) != 0 ? 2 : 1;
        if ((receipt_type & Receipt_Signature) != 0) type += 4;
        type += (receipt_type & Receipt_Error) != 0 ? 16 : 128;
        Xml_Printf(b, " PrintType=\"%d\"", type);
    }
    Extension_Attr(b, "OriginalAmount", r.OriginalAmount.c_str());
    Extension_Attr(b, "PaymentAmount", r.PaymentAmount.c_str());
    Extension_Attr(b, "CashBackAmount", r.CashBackAmount.c_str());
    Extension_Attr(b, "DiscountAmount", r.DiscountAmount.c_str());
    Extension_Attr(b, "CardCircuit", r.CardCircuit.c_str());
    Extension_Attr(b, "CardPAN", r.CardPAN.c_str());
    Extension_Attr(b, "CardEXP", r.ExpiryDate.c_str());
    Extension_Attr(b, "ApprovalCode", r.ApprovalCode.c_str());
    Extension_Attr(b, "TransactionID", r.TransactionID.c_str());
    if (!d.ExtResponseCode.empty()) Xml_Attr(b, "ResponseCode", r.ResponseCode.c_str());
    Xml_Put(b, "/>");
}

}  // namespace

int DevReq_Write_Print(const char* text, char* out, int receipt_type, size_t size) {
    Opi_Device_Request_Area& d = Opi_Device_Request;
    Xml_Builder builder;
    Xml_Builder* b = &builder;
    Cut_Notes notes;
    const bool system_print = (receipt_type & Receipt_System) != 0;
    Begin(b, out, size, "Output");
    Xml_Write_Header_Attrs(b, 1);
    // The default is stored in the shared area, so code that reads OutDeviceTarget after this call
    // finds "Printer" there.
    if (d.OutDeviceTarget.empty()) d.OutDeviceTarget = "Printer";
    Xml_Level(b, 1);
    Xml_Put(b, "<Output");
    Xml_Attr(b, "OutDeviceTarget", d.OutDeviceTarget.c_str());
    if (!d.Immediate.empty()) Xml_Attr(b, "Immediate", d.Immediate.c_str());
    if (!d.Complete.empty()) Xml_Attr(b, "Complete", d.Complete.c_str());
    Xml_Put(b, ">");
    // paperCut and PaperCut are two separate fields: this one is written ahead of the text, the
    // other one behind it.
    if (!d.paperCut.empty()) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine");
        Xml_Attr(b, "PaperCut", d.paperCut.c_str());
        Xml_Put(b, "></TextLine>");
    }
    if (!d.ImageFile.empty()) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine");
        Xml_Attr(b, "ImageFile", d.ImageFile.c_str());
        Xml_Put(b, "></TextLine>");
    }
    const char* p = text != nullptr ? text : "";
    char line[Print_Line_Slot + 1];
    do {
        const char* style = nullptr;
        p = Next_Print_Line(p, line, Print_Line_Slot, &style, &notes);
        // The continue jumps to the loop's condition, where p is already advanced, so a skipped
        // line cannot cause an endless loop. This rule holds for both variants and for system
        // prints.
        if (print_reduction != 0 && strstr(line, "-----") != nullptr) continue;
        if constexpr (Is_Legacy) {
            if (print_reduction != 0 && !system_print) {
                if (Legacy_Reduction_Drops(line)) continue;
                // An empty line is put in front of the line with "Podpis", which itself is still
                // written below.
                if (strstr(line, "Podpis") != nullptr) {
                    Xml_Level(b, 2);
                    Xml_Put(b, "<TextLine></TextLine>");
                }
            }
        }
        if (no_diacritics != 0) Strip_Diacritics(line);
        if (!system_print) {
            // Centring and shifting exclude each other: each needs the other setting to be 0, so
            // with print_length 40 and print_shift 5 the line stays as it is.
            if (print_length >= 1 && print_length <= 127 && print_shift == 0) {
                Centre(line, Print_Line_Slot, print_length, &notes);
            } else if (print_shift >= 1 && print_shift <= 19 && print_length == 0) {
                const size_t shift = static_cast<size_t>(print_shift);
                size_t n = strlen(line);
                // When the shifted line would exceed the slot, its right end is cut. The
                // subtraction relies on a slot of at least 19, the largest shift; a smaller one
                // would make it wrap around.
                if (n + shift > Print_Line_Slot) {
                    Note_Width_Capped(&notes, print_shift, Print_Line_Slot);
                    n = Print_Line_Slot - shift;
                }
                // The two ranges overlap, hence memmove, and the spaces are filled in only after
                // the move. With a shift of 3, "AB" moves to positions 3 and 4, positions 0 to 2
                // become spaces and the terminator goes to 5.
                memmove(line + shift, line, n);
                memset(line, ' ', shift);
                line[n + shift] = '\0';
            }
        }
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine");
        if (style != nullptr) Xml_Put(b, style);
        Xml_Put(b, ">");
        Xml_Eft_Text(b, line);
        Xml_Put(b, "</TextLine>");
    } while (p != nullptr);
    // Reduced receipts end with one empty line, in both variants, and it comes before a closing
    // paper cut.
    if (print_reduction != 0 && !system_print) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine></TextLine>");
    }
    if (!d.PaperCut.empty()) {
        Xml_Level(b, 2);
        Xml_Put(b, "<TextLine");
        Xml_Attr(b, "PaperCut", d.PaperCut.c_str());
        Xml_Put(b, "></TextLine>");
    }
    Xml_Level(b, 1);
    Xml_Put(b, "</Output>");
    // The extension stands beside the Output element and not within it, so it has to wait until
    // Output is closed.
    Write_Holvet_Extension(b, receipt_type);
    return End(b, true);
}
