// Placeholder until the result side is built.
#include "engine/pre_requests.h"
#include "engine/results.h"
// Fixed outcomes whatever the result view holds: TrnRes gives -1, Pre_Request_Answer true and
// Auto_Reversal Not_Due.
int TrnRes(const Dravik_Msg*) { return -1; }
void Results_Reset() {}
bool Pre_Request_Answer(const Trn_Result_View&) { return true; }
void Abort_Answer(const Trn_Result_View&) {}
Reversal_Outcome Auto_Reversal(const Trn_Result_View&) { return Reversal_Outcome::Not_Due; }
void Pre_Requests_Reset() {}
