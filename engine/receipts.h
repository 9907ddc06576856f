#pragma once
// Receipts and service prints written to files in the print directory, and
// optionally copied to a collecting directory.

enum Print_File_Mode : int {
    PRINT_FILE_RECEIPT = 1,  // the print DeviceRequest XML
    PRINT_FILE_SERVICE = 2,  // end-of-day and subtotal prints, plain text
};

// Writes the text and two line feeds to "<time>_<kind>_<n>.tmp" in Print_Dir
// (created new, mode 0640, flushed to the disk and closed before it is
// renamed), renames it to ".dat" without ever replacing a file (a name taken
// moves on to the next number), and copies it to copy_dir through a
// temporary name when copy_dir is set and is not Print_Dir itself (compared
// by device and inode). The legacy program keeps a service print's ".tmp"
// and copies it to copy_dir as ".txt". receipt_flags: the receipt-type bits
// of the print event (0x01 customer copy). 1 when written, renamed and (when
// due) copied; 0 otherwise (logged; what was written stays).
int Print_To_File(const char* text, int receipt_flags, const char* copy_dir, int mode);

// Back to the start-up state (tests).
void Receipts_Reset();
