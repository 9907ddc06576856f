#pragma once
// The legacy program's receipt telling the cashier that the connection to the
// terminal was interrupted, printed on the POS's printer.

// The send result (above 0 when sent); 0 when the POS main connection is
// closed or the device channel cannot be opened.
int Print_Interrupt_Receipt();
