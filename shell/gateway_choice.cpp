/*
 * Decides which servers can be used and steps through them in a ring, with the smaller of the
 * configured count and Pmg_Server_Max as the bound.
 */
#include "shell/gateway_choice.h"

#include "legacy/variant.h"
#include "shell/settings.h"

int Pmg_Server_Index;

namespace {

int Server_Limit() { return Pmg_Server_Count < Pmg_Server_Max ? Pmg_Server_Count : Pmg_Server_Max; }

}  // namespace

bool Pmg_Server_Usable(int i) {
    if (i < 0 || i >= Server_Limit()) return false;
    if constexpr (Is_Legacy) return true;
    return !pmg_addr[i].empty() && pmg_port[i] != 0;
}

int Pmg_Usable_Count() {
    int usable = 0;
    for (int i = 0; i < Server_Limit(); ++i)
        if (Pmg_Server_Usable(i)) ++usable;
    return usable;
}

int Pmg_Usable_After(int i) {
    const int limit = Server_Limit();
    if (limit <= 0) return -1;
    int from = i < 0 ? limit - 1 : i % limit;
    // The last step comes back to the start, so with limit 3 and i = 2 the order is 0, 1, 2.
    for (int step = 1; step <= limit; ++step) {
        const int next = (from + step) % limit;
        if (Pmg_Server_Usable(next)) return next;
    }
    return -1;
}
