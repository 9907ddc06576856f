#pragma once
// The OPI message record: the one static record through which every OPI
// document passes. The parser (opi/opi_parser.h) fills it from the POS's XML;
// the engine reads requests and device responses from it and composes
// responses and device requests in it; the writers turn it back into XML.
//
// Every field of the four areas is a zero-terminated Text<N> slot: N counts
// bytes (POS texts are UTF-8) without the terminator. A slot is set when it is
// not empty. Slots hold plain text: the parser has already resolved the XML
// entities and the writers escape on output, so nothing is escaped twice.
//
// Access: a slot's text is .s; assign with '=' or .set() (cut at the
// capacity; .set() returns false when it cut, which the caller logs);
// .empty() tells an unset slot. Text parsed from the POS is UTF-8 with its
// entities already resolved: it goes to the terminal through
// Xml_To_Eft_Text with the unescape flag off (opi/codepage.h).
//
// Both programs share one layout. Slots that the legacy program does not know
// are present but never filled by its parser; the slots only the legacy
// program fills (Opi_Request PaperCut and ImageFile, Opi_Device_Response
// InBoolean and InString) stay empty in the other program. Capacities that
// differ between the programs are chosen by Is_Legacy.
#include <cstddef>
#include <cstdint>

#include "legacy/variant.h"
#include "platform/text.h"

// Capacities used by several slots.
inline constexpr size_t Opi_Slot = 60;  // the common capacity
// Sale-item columns (ProductCode, UnitPrice, Quantity, UnitMeasure) hold one
// line per item; ten items of up to Opi_Slot bytes each, newline-separated.
inline constexpr size_t Sale_Item_Max = 10;
inline constexpr size_t Opi_Sale_Column = Sale_Item_Max * (Opi_Slot + 1) - 1;
// Request Amount collects every Amount element: the ten sale items' amounts
// and the agent amount.
inline constexpr size_t Opi_Amount_Column = (Sale_Item_Max + 1) * (Opi_Slot + 1) - 1;
inline constexpr size_t Opi_Text_Lines = 4999;  // print and menu lines
inline constexpr size_t Opi_Json = 4095;        // JSON texts from the POS
inline constexpr size_t Opi_Response_Json = 4096;  // JSON of a terminal result

// The parsed CardServiceRequest or ServiceRequest.
struct Opi_Request_Area {
    Text<Opi_Slot> RequestType;        // root attribute; looked up in Request_Type_Table
    Text<Opi_Slot> ApplicationSender;  // root attribute
    Text<Opi_Slot> WorkstationID;      // root attribute
    Text<Opi_Slot> POPID;              // root attribute
    Text<Opi_Slot> RequestID;          // root attribute
    Text<Opi_Slot> ReferenceNumber;    // root attribute
    Text<Is_Legacy ? 60 : 4> LanguageCode;  // attribute of POSdata
    Text<Opi_Slot> POSTimeStamp;
    Text<Opi_Slot> ShiftNumber;
    Text<Opi_Slot> ClerkID;
    Text<Opi_Slot> DiagnosisMethod;
    Text<Opi_Slot> SplitPayment;
    Text<Opi_Slot> TransactionNumber;
    Text<Opi_Slot> ActionCode;  // attribute of PrivateData
    Text<Opi_Slot> DKP;
    Text<Opi_Slot> ClubCard;
    Text<Opi_Slot> POSbatch;
    Text<Opi_Slot> Track1;
    Text<Opi_Slot> Track2;
    Text<Opi_Slot> Track3;
    // The OriginalTransaction group: attributes of OriginalTransaction or
    // Authorisation.
    Text<Opi_Slot> TerminalID;
    Text<Opi_Slot> TerminalBatch;
    Text<Opi_Slot> STAN;
    Text<Opi_Slot> TimeStamp;
    Text<Opi_Slot> ApprovalCode;
    Text<Opi_Slot> AuthCode;
    Text<Opi_Slot> TransactionID;
    Text<Opi_Slot> TransactID;
    Text<Opi_Slot> InternalID;
    Text<Opi_Slot> TotalAmount;  // Amount_Text
    Text<Opi_Slot> Currency;     // attribute of TotalAmount
    Text<19> TypAmount;          // attribute of TotalAmount
    Text<19> SurchargeAmount;    // attribute of TotalAmount
    Text<19> TaxAmount;          // attribute of TotalAmount
    Text<Opi_Slot> CashbackAmount;
    Text<Opi_Slot> ItemID;  // attribute of SaleItem: the last item's
    Text<Opi_Sale_Column> ProductCode;  // one line per sale item
    Text<Opi_Sale_Column> UnitPrice;
    Text<Opi_Sale_Column> Quantity;
    Text<Opi_Sale_Column> UnitMeasure;
    Text<Opi_Slot> CardCircuit;
    Text<Opi_Slot> InString;
    Text<Opi_Slot> Agent;
    Text<Opi_Slot> ServiceName;
    Text<Opi_Slot> OperatorName;
    Text<Opi_Slot> PhoneNumber;
    Text<Opi_Slot> ConfirmationNumber;
    Text<Opi_Amount_Column> Amount;  // every Amount element, one line each
    Text<Opi_Slot> Name;
    Text<Opi_Slot> LotteryId;
    Text<Opi_Slot> OperatorTimeStamp;
    Text<Opi_Slot> VirtualID;  // attribute of PrivateData
    Text<Opi_Slot> EAN;
    Text<Opi_Slot> ActivationCode;
    Text<Opi_Slot> VariableCode;
    Text<128> OrderCode;
    Text<Opi_Json> JSON;
    Text<63> ConsentText;
    Text<Opi_Slot> GlobalReconciliationID;
    Text<Opi_Slot> ClosePeriod;
    Text<Opi_Slot> Iflag;
    Text<Opi_Slot> PrivateData;  // character data directly inside PrivateData
    Text<3> DeviceId;
    Text<Opi_Slot> ProvisionalAmount;
    Text<Opi_Slot> OriginalTransactionGuid;
    Text<Opi_Slot> ManualEntryRequired;
    Text<19> OutDeviceTarget;            // attribute of Output
    Text<Opi_Text_Lines> TextLine;       // ticket print text, one line per element
    Text<19> PaperCut;                   // legacy: attribute of Output
    Text<99> ImageFile;                  // legacy: text of ImageFile
    // Not of the document: the identity of the accepted request record these
    // areas hold (the engine gives it at acceptance; 0 while none was given),
    // so that the areas name their request wherever they are kept and put
    // back, and a retry under the same header is another request.
    uint32_t Record_Number = 0;
};

// The response to the current request, composed by the engine (or parsed
// from a response document the POS sent).
struct Opi_Response_Area {
    Text<Opi_Slot> RequestType;
    Text<Opi_Slot> ApplicationSender;
    Text<Opi_Slot> WorkstationID;
    Text<Opi_Slot> POPID;
    Text<Opi_Slot> RequestID;
    Text<Opi_Slot> ReferenceNumber;
    Text<Opi_Slot> OverallResult;
    // Attributes of Terminal.
    Text<61> TerminalID;
    Text<61> TerminalBatch;
    Text<61> GlobalBatchID;
    Text<61> STAN;
    Text<Opi_Slot> ApplicationID;
    Text<32> AppVersion;
    Text<32> UpdateCategory;
    Text<4> Update;
    Text<4> UpdateWiFi;
    Text<32> OSVersion;
    // TotalAmount text and attributes.
    Text<Opi_Slot> TotalAmount;
    Text<Opi_Slot> OriginalAmount;
    Text<Opi_Slot> PaymentAmount;
    Text<Opi_Slot> CashBackAmount;
    Text<Opi_Slot> DiscountAmount;
    Text<19> TypAmount;
    Text<19> SurchargeAmount;
    Text<19> TaxAmount;
    Text<Opi_Slot> Currency;
    // Attributes of Authorisation.
    Text<61> AcquirerID;
    Text<Opi_Slot> CardPAN;
    Text<64> PaymentToken;
    Text<Opi_Slot> StartDate;
    Text<Opi_Slot> ExpiryDate;
    Text<Opi_Slot> TimeStamp;  // Opi_Time_Format
    Text<Opi_Slot> ApprovalCode;
    Text<Opi_Slot> AuthCode;
    Text<4> CardCode;
    Text<129> CardCircuit;
    Text<61> CardCircuitCode;
    Text<130> CardType;
    Text<130> AuthorisationType;
    Text<Opi_Slot> EventType;
    Text<61> AIDParameter;
    Text<65> SystemCode;
    Text<Opi_Slot> OperatorTimestamp;  // Opi_Time_Format
    Text<Opi_Slot> TransactionID;
    Text<Opi_Slot> TransactID;
    Text<Opi_Slot> ResponseCode;
    Text<Opi_Slot> ResponseComment;
    // Agent block.
    Text<Opi_Slot> Agent;
    Text<Opi_Slot> ServiceName;  // the agent operation decoded from the result
    Text<Opi_Slot> OperatorName;
    Text<Opi_Slot> PhoneNumber;
    Text<Opi_Slot> ConfirmationNumber;
    Text<Opi_Slot> Amount;
    // Attributes of PrivateData.
    Text<Opi_Slot> VirtualID;
    Text<Opi_Slot> ActionCode;  // of PrivateData or of Authorisation
    Text<Opi_Slot> RRN;
    Text<Opi_Slot> Balance;
    Text<Opi_Slot> CustomerType;
    Text<Opi_Slot> DueDate;
    Text<Opi_Slot> EAN;
    Text<Opi_Slot> ActivationCode;
    Text<Opi_Slot> VariableCode;
    Text<129> OrderCode;
    Text<Opi_Response_Json> JSON;
    Text<Opi_Slot> GlobalReconciliationID;
    Text<4> DeviceId;
    Text<2> PaymentMethod;
    Text<1> PartiallyAuthorised;
    Text<36> TransactionGuid;
    // The OriginalHeader group.
    Text<Opi_Slot> OriginalRequestType;
    Text<Opi_Slot> OriginalRequestID;
    Text<Opi_Slot> OriginalReferenceNumber;
    Text<19> OriginalResponseCode;
    Text<Opi_Slot> OriginalOverallResult;
    // Card data: Track2 is written as the Ascii form, track2 as the Byte form.
    Text<Is_Legacy ? 255 : 79> Track1;
    Text<Is_Legacy ? 255 : 107> Track3;
    Text<255> Track2;
    Text<61> track2;
};

// The DeviceRequest being composed for the POS device channel (or parsed).
struct Opi_Device_Request_Area {
    Text<Opi_Slot> RequestType;  // Output, Input, Event and the like
    // The RequestID the request was written with (set by its writer, empty
    // when it names none): the one its answer echoes.
    Text<Opi_Slot> RequestID;
    Text<Opi_Slot> SequenceID;
    Text<Opi_Slot> ReferenceNumber;
    Text<Opi_Slot> OutDeviceTarget;  // CashierDisplay, Printer, PrinterReceipt ...
    Text<Opi_Slot> Immediate;
    Text<Opi_Slot> Complete;
    Text<Opi_Text_Lines> TextLine;  // TextLine elements without MenuItem, one line each
    Text<9> TextCode;
    Text<Opi_Slot> paperCut;  // paper cut before the lines
    Text<Opi_Slot> ImageFile;
    Text<Opi_Slot> PaperCut;  // paper cut after the lines
    Text<Opi_Text_Lines> MenuItemText;  // TextLine elements with MenuItem, one line each
    Text<Opi_Slot> Command;
    Text<Opi_Slot> InDeviceTarget;
    Text<Opi_Slot> TimeOut;  // attribute of Input
    // Children of PrivateData.
    Text<Opi_Slot> CardCircuit;
    Text<Opi_Slot> CardCircuitCode;
    Text<Opi_Slot> EventType;
    Text<Opi_Slot> IIN;
    Text<Opi_Json> JSON;
    Text<8> FinalAmountChangeEnabled;
    Text<10> Timeout;
    // Attributes of Holvet_Extension.
    Text<Opi_Slot> ExtPrintType;
    Text<Opi_Slot> ExtOriginalAmount;
    Text<Opi_Slot> ExtPaymentAmount;
    Text<Opi_Slot> ExtCashBackAmount;
    Text<Opi_Slot> ExtDiscountAmount;
    Text<Opi_Slot> ExtCardCircuit;
    Text<Opi_Slot> ExtCardPAN;
    Text<Opi_Slot> ExtCardEXP;
    Text<Opi_Slot> ExtApprovalCode;
    Text<Opi_Slot> ExtResponseCode;
};

// The POS's DeviceResponse to the last DeviceRequest.
struct Opi_Device_Response_Area {
    Text<Opi_Slot> RequestType;
    Text<Opi_Slot> ApplicationSender;
    Text<Opi_Slot> WorkstationID;
    Text<Opi_Slot> POPID;
    Text<Opi_Slot> RequestID;
    Text<Opi_Slot> SequenceID;
    Text<Opi_Slot> ReferenceNumber;
    Text<Opi_Slot> OverallResult;
    Text<Opi_Slot> OutDeviceTarget;
    Text<Opi_Slot> OutResult;
    Text<Opi_Slot> InDeviceTarget;
    Text<Opi_Slot> InResult;
    Text<Opi_Slot> InputValue;  // attribute InNumber of InputValue: the key chosen
    Text<Opi_Slot> InNumber;    // text of InNumber: the index of the menu item
    Text<Opi_Slot> EventResult;
    Text<Opi_Slot> EventType;  // attribute of EventResult
    Text<Opi_Json> JSON;
    Text<Opi_Slot> Amount;
    Text<21> DisplayText;
    Text<Opi_Slot> InBoolean;  // legacy
    Text<Opi_Slot> InString;   // legacy
};

// Kinds of document, by root element.
enum Opi_Kind : int32_t {
    OPI_KIND_REQUEST = 0,          // CardServiceRequest, ServiceRequest
    OPI_KIND_RESPONSE = 1,         // CardServiceResponse, ServiceResponse
    OPI_KIND_DEVICE_REQUEST = 2,   // DeviceRequest
    OPI_KIND_DEVICE_RESPONSE = 3,  // DeviceResponse
};

// The POS streams that each carry their own framing and parse state: the POS
// main connection and the device channel. The record areas are shared.
enum Opi_Stream : int {
    OPI_STREAM_MAIN = 0,
    OPI_STREAM_DEVICE = 1,
};
inline constexpr int Opi_Stream_Count = 2;

// State of the masking of card data in XML written to the log; it carries
// over from one piece of a message to the next.
struct Xml_Mask_State {
    int Mode;            // where the scanner is: text, tag name, tag, attribute value
    int Track_Depth;     // elements open inside a track element (0: outside)
    bool Track_Tag;      // the tag being read is a track element's start tag
    bool End_Tag;        // the tag being read is an end tag
    bool Prev_Slash;     // the last byte of the tag was '/'
    char Quote;          // the quote that opened the attribute value being read
    char Name[8];        // the start of the tag name read so far
    size_t Name_Length;
    char Attr[8];        // the start of the attribute name read last in the tag
    size_t Attr_Length;
    bool Attr_Reading;   // the last byte of the tag belonged to an attribute name
    // A card number's value (a CardPAN attribute or element) is being read:
    // its digits after the sixth wait in Held until it is known whether they
    // are among the last four.
    bool Pan_Value;
    size_t Pan_Digits;
    char Held[8];
    size_t Held_Count;
};

struct XML_ParserStruct;  // expat's parser

// Framing and parse state of one POS stream.
struct Opi_Stream_State {
    XML_ParserStruct* Parser;   // created with the first POS main connection
    int32_t Depth;              // element nesting depth; 0 between messages
    int64_t BytesReceived;      // bytes of the current message taken, length bytes included
    unsigned char LengthBytes[4];  // the length prefix as received
    uint32_t MessageLength;     // the decoded XML length of the current message
    int32_t Kind;               // the document's kind, -1 until its root is recognised
    Text<63> Root;              // the document's root element name
    // Capture of character data into a slot.
    char* CaptureTarget;        // the slot receiving the element's text, or none
    size_t CaptureCapacity;     // the slot's capacity
    size_t CaptureLength;       // length of the text now in the slot
    size_t CaptureStart;        // length at the capturing element's start
    bool CaptureDropped;        // a piece did not fit: the rest of the element is dropped
    // Outcome of the current message (set when its whole document is parsed).
    bool Failed;                // the parser rejected the document
    bool No_Parser;             // no parser could be had for this message
    bool Doctype_Refused;       // the document brought a DOCTYPE
    Xml_Mask_State Mask;
};

struct Opi_Message_Record {
    Opi_Request_Area Opi_Request;
    Opi_Response_Area Opi_Response;
    Opi_Device_Request_Area Opi_Device_Request;
    Opi_Device_Response_Area Opi_Device_Response;
    // Kind and root element name of the last complete document whose root was
    // recognised (also set when the root starts). The response writer and the
    // result translation overwrite RootName with the answer's root.
    int32_t MessageKind;
    Text<63> RootName;
    Opi_Stream_State Stream[Opi_Stream_Count];
};

extern Opi_Message_Record Opi_Message;
// The areas of Opi_Message by their own names.
extern Opi_Request_Area& Opi_Request;
extern Opi_Response_Area& Opi_Response;
extern Opi_Device_Request_Area& Opi_Device_Request;
extern Opi_Device_Response_Area& Opi_Device_Response;

// The last transaction request and the last answer, kept outside the record;
// always written whole (Saved_Request = Opi_Request and the like).
extern Opi_Request_Area Saved_Request;
extern Opi_Response_Area Last_Response;

// Empties one area (all slots empty).
void Opi_Area_Clear(Opi_Request_Area& area);
void Opi_Area_Clear(Opi_Response_Area& area);
void Opi_Area_Clear(Opi_Device_Request_Area& area);
void Opi_Area_Clear(Opi_Device_Response_Area& area);

// Everything back to the program's start-up state: the parsers are freed, the
// record, Saved_Request and Last_Response emptied (tests).
void Opi_Reset();
