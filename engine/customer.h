#pragma once
// Customer recognition, polling for customer input, and PreFinish.
#include <cstddef>

// Kind C. The DevReq_Send result when sent, else the writer's result or 0.
int CustomerRecognition_Req(const char* data, size_t length);
// Sends EVENT_RES C (once, no wait); the MsgWrite result, 0 when Eft_Link is
// closed.
int CustomerRecognition_Res();
// The DeviceResponse to a customer-recognition request.
int DevRes_CustomerRecognition(int* channel_var);
// Kind P. The DevReq_Send result when sent, else the answer's result or 0.
int Event_Pooling();
// The DeviceResponse to a polling request (EventType
// "GetCustomerInputInProgress"); the MsgSend result.
int Pooling_Res(int* channel_var);
// The POS can no longer answer a waiting customer recognition / polling
// request: EVENT_RES C / polling answered 1 ("no input in progress"). The
// send result.
int CustomerRecognition_Lost();
int Pooling_Lost();
// Kind Q; the MsgSend result.
int PreFinish();

// Back to the start-up state (tests).
void Customer_Reset();
