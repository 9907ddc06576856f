// Placeholder until the menu, print, customer and receipt dialogs are built.
#include "engine/customer.h"
#include "engine/menu.h"
#include "engine/print.h"
#include "engine/receipts.h"
// The menu table starts with null entries, the extra last one included, and the functions do
// nothing but return 0 or false. Results passed by pointer are not written.
const char* Menu_Item_Table[Menu_Item_Rows + 1] = {};
int32_t Opi_T3M_Timeout = 0;
int MenuReq(const char*, size_t) { return 0; }
int MenuRes(const char*) { return 0; }
int DevRes_Menu(int*) { return 0; }
void Menu_Reset() {}
int PrintReq(const char*, size_t) { return 0; }
int PrintRes(int) { return 0; }
int DevRes_Print() { return 0; }
// Returns false with the output buffer untouched, so its contents mean nothing unless the caller
// set them before.
bool Json_Value(const char*, const char*, char*, size_t) { return false; }
void Print_Reset() {}
int CustomerRecognition_Req(const char*, size_t) { return 0; }
int CustomerRecognition_Res() { return 0; }
int DevRes_CustomerRecognition(int*) { return 0; }
int Event_Pooling() { return 0; }
int Pooling_Res(int*) { return 0; }
int PreFinish() { return 0; }
void Customer_Reset() {}
