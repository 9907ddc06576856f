// The gateway TLS client is not built into this program yet: a configured TLS
// gateway fails cleanly with a log line instead of sending in clear.
#include "channels/tls.h"

#include "shell/log.h"

void Tls_Init() { Channel_Log("PMG", "--", "SSL NOT AVAILABLE\n"); }

void Tls_Free() {}

int Tls_Connect() {
    Channel_Log("PMG", "--", "SSL ERROR NOT AVAILABLE\n");
    return 0;
}

int Tls_Read(void* buf, int size, int* count) {
    (void)buf;
    (void)size;
    if (count != nullptr) *count = 0;
    return 0;
}

int Tls_Write(const void* data, int length, int* count) {
    (void)data;
    (void)length;
    if (count != nullptr) *count = 0;
    return 0;
}

int Tls_Close() { return 1; }

int Tls_Buffered(Channel ch) {
    (void)ch;
    return 0;
}
