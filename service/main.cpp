// Entry point of both programs; the variant is chosen at build time.
#include "service/service_host.h"

int main(int argc, char** argv) { return Service_Host_Main(argc, argv); }
