#pragma once
// The legacy program's receipt telling the cashier that the connection to the
// terminal was interrupted, printed on the POS's printer.
#include <cstddef>

// The send result (above 0 when sent); 0 when the POS main connection is
// closed or the device channel cannot be opened.
int Print_Interrupt_Receipt();
// Writes the receipt's print DeviceRequest into out (size bytes, the
// terminator included) from a device request area of its own, so that what a
// dialog left there (an output target, extension values) cannot reach the
// notice; the dialog's area is kept. The length, or -1 when it does not fit.
int Interrupt_Receipt_Write(char* out, size_t size);
