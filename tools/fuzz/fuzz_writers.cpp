// The OPI writers fed arbitrary terminal texts: every document they hand out
// must be well-formed XML, and a document that does not fit is refused whole.
#include <cstdlib>
#include <cstring>

#include "opi/device_writers.h"
#include "opi/opi_message.h"
#include "opi/writers.h"
#include "shell/settings.h"
#include "tools/fuzz/fuzz_common.h"

namespace {
char Out[Opi_Out_Size];

// Takes a writer's return value: when negative, Out must be an empty string; otherwise it must
// equal the length of Out, so an embedded NUL or a wrong count aborts before the XML check.
void Check(int n) {
    if (n < 0) {
        if (Out[0] != 0) abort();
        return;
    }
    if (static_cast<size_t>(n) != strlen(Out)) abort();
    Fuzz_Require_Well_Formed(Out, n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_Setup();
    if (size < 1) return 0;
    // The first byte serves twice: the low two bits set the code page, the upper six go to the
    // print writer; 0x0D gives 1 and 3.
    eft_codepage = data[0] & 3;
    static char text[Opi_Out_Size];
    Fuzz_Text(data + 1, size - 1, text, sizeof text);

    Check(DevReq_Write_Display(text, Out));
    Check(DevReq_Write_Print(text, Out, data[0] >> 2));
    Check(DevReq_Write_Event(Out, text));
    static char menu_text[Opi_Text_Lines + 1];
    Fuzz_Text(data + 1, size - 1, menu_text, sizeof menu_text);
    // The second item starts halfway through text, possibly inside a multi-byte character.
    const char* items[] = {text, text + strlen(text) / 2, nullptr};
    Check(DevReq_Write_Menu(menu_text, Opi_Text_Lines, items, Out));

    Opi_Area_Clear(Opi_Response);
    Opi_Response.OverallResult = "Success";
    Opi_Response.ResponseCode = text;
    Opi_Response.CardCircuit = text;
    Opi_Response.JSON = text;
    Opi_Response.ResponseComment = text;
    Check(Opi_Write_Response(&Opi_Message, Out));
    Check(Opi_Write_Short_Response(Out, "Failure"));
    return 0;
}
