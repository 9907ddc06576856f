// The gateway TLS client on OpenSSL 3. One client context for the whole run;
// one session per gateway connection. The session's socket is non-blocking:
// a call that the library cannot finish yet is waited for with a poll within
// the call's time-out and then repeated.
#include "channels/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "channels/tcp.h"
#include "legacy/variant.h"
#include "platform/clock.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"

namespace {

// A handshake cycle waits up to 1 s for the gateway (30 cycles in all), a
// read up to 10 s.
constexpr Tls_Wait_Times Default_Waits = {1000, 10000};

constexpr const char* Cipher_List = "AES256-SHA;AES128-SHA";
constexpr int Handshake_Cycles = 30;
// A write waits for room in the socket this long when the gateway's
// read/write time-out is not set.
constexpr int Write_Wait_Default_Ms = 10000;

SSL_CTX* Ctx = nullptr;
SSL* Session = nullptr;
Channel Session_Channel = 0;
int Session_Fd = -1;
int Pending_Count = 0;

struct Tls_Version {
    int setting;  // pmg_tls value; 0 for "any other value above 0"
    int proto;
    const char* name;
};
// TLS 1.0 and 1.1 are kept for old gateways only when configured by number.
constexpr Tls_Version Tls_Versions[] = {
    {10, TLS1_VERSION, " TLS 1.0"},
    {11, TLS1_1_VERSION, " TLS 1.1"},
    {0, TLS1_2_VERSION, " TLS 1.2"},
};

const Tls_Version& Version_In_Use() {
    if constexpr (Is_Legacy) return Tls_Versions[0];
    for (const Tls_Version& v : Tls_Versions)
        if (v.setting == pmg_tls) return v;
    return Tls_Versions[2];
}

const char* const Ssl_Error_Names[] = {
    "SSL_ERROR_NONE",        "SSL_ERROR_SSL",          "SSL_ERROR_WANT_READ",
    "SSL_ERROR_WANT_WRITE",  "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL",
    "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT", "SSL_ERROR_WANT_ACCEPT",
};

const char* Ssl_Error_Name(int code) {
    constexpr int count = static_cast<int>(sizeof(Ssl_Error_Names) / sizeof(Ssl_Error_Names[0]));
    return code >= 0 && code < count ? Ssl_Error_Names[code] : "UNDEFINED";
}

// The session still belongs to the socket that Pmg_Link holds now.
bool Session_Live() {
    return Session != nullptr && Pmg_Link == Session_Channel && Channel_Type_Of(Pmg_Link) == SOCKET &&
           Channel_Socket(Pmg_Link) == Session_Fd;
}

void Release_Session() {
    if (Session == nullptr) return;
    SSL_free(Session);  // frees its socket BIO too, which leaves the socket open
    Session = nullptr;
    if (Channel_Type_Of(Session_Channel) == SOCKET && Channel_Socket(Session_Channel) == Session_Fd)
        Plat_Socket_Nonblocking(Session_Fd, false);
    Session_Channel = 0;
    Session_Fd = -1;
    Pending_Count = 0;
}

// Waits until the socket can go on with what the library wants. 1 ready,
// 0 time-out, -1 failed wait.
int Wait_For(int fd, int ssl_error, int timeout_ms) {
    Plat_Poll_Fd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? PLAT_POLL_OUT : PLAT_POLL_IN), 0};
    int r = Plat_Poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.got & PLAT_POLL_INVAL) return -1;
    return 1;
}

int Left_Ms(int64_t deadline) {
    int64_t left = deadline - Plat_Mono_Millis();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool Is_Want(int code) { return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE; }

// A peer-supplied name is logged with control bytes shown as '?', so that it
// cannot break or forge log lines.
void Printable(char* text) {
    for (char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
}

// The common name of the certificate's subject, compared by its exact length
// with ssl_cert: a name with an embedded NUL never matches.
bool Common_Name_Matches(X509* cert, char* shown, size_t shown_cap) {
    shown[0] = '\0';
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject == nullptr) return false;
    if (X509_NAME_get_text_by_NID(subject, NID_commonName, shown, static_cast<int>(shown_cap)) < 0) shown[0] = '\0';
    Printable(shown);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return false;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    if (data == nullptr) return false;
    size_t expected = ssl_cert.size();
    return static_cast<size_t>(ASN1_STRING_length(data)) == expected &&
           memcmp(ASN1_STRING_get0_data(data), ssl_cert.c_str(), expected) == 0;
}

// After a complete handshake: the chain verified against "ca.crt", a
// certificate was presented, and its common name is ssl_cert when that is set.
bool Certificate_Ok(Text<80>* error) {
    X509* cert = SSL_get1_peer_certificate(Session);
    if (SSL_get_verify_result(Session) != X509_V_OK || cert == nullptr) {
        X509_free(cert);
        Channel_Log("PMG", "--", "%s Certificate does not verify\n", "SSL");
        return false;
    }
    bool ok = true;
    if (!ssl_cert.empty()) {
        char name[256];
        if (!Common_Name_Matches(cert, name, sizeof name)) {
            Log_Detail_Line("PMG", "--", "%sCommon name does not match host name %s vs %s\n",
                            Log_Wording("SSL ", ""), name, ssl_cert.c_str());
            // The legacy program names the certificate to check in the
            // connection's error line as well.
            if constexpr (Is_Legacy) error->format("CHECK CERTIFICATE %s", ssl_cert.c_str());
            ok = false;
        }
    }
    X509_free(cert);
    return ok;
}

// Up to 30 handshake cycles, each waiting for what the library wants.
bool Handshake(int fd, Text<80>* error) {
    for (int cycle = 0; cycle < Handshake_Cycles; ++cycle) {
        ERR_clear_error();
        int r = SSL_connect(Session);
        if (r == 1) return true;
        if (r == 0) {
            Tls_Error_Log(Session, r, "CONNECT=0");
            return false;
        }
        int code = Tls_Error_Log(Session, r, "CONNECT=-1");
        if (!Is_Want(code)) return false;
        if (Wait_For(fd, code, Tls_Waits.handshake_cycle_ms) < 0) {
            error->set(code == SSL_ERROR_WANT_READ ? "#2 READ SELECT" : "#3 WRITE SELECT");
            return false;
        }
    }
    error->set("LOOP");
    return false;
}

// The library's first queued error for a log line, or the fallback text when
// the queue is empty (a time-out or a system call error).
unsigned long Lib_Error(char* text, size_t cap, const char* fallback) {
    unsigned long e = ERR_get_error();
    if (e != 0)
        ERR_error_string_n(e, text, cap);
    else
        Text_Copy(text, cap, fallback);
    return e;
}

// A write the library could not finish holds part of a record, which the
// next write would send first (the failed frame late, the next one cut); a
// failed session is of no further use either. The connection is closed, so a
// frame reported failed never reaches the gateway and nothing follows a cut
// record.
void Abandon_Session() {
    Channel_Log("PMG", "--", "%s WRITE FAILED, CLOSE CONNECTION (%d)\n", "SSL", Session_Channel);
    Pmg_Close();
}

// Writes through the live session, waiting for room up to the gateway's
// read/write time-out; the bytes written, 0 on a failure (logged; the
// connection is closed once the session was given the data).
int Session_Write(const void* data, int length) {
    if (!Session_Live()) {
        Channel_Log("PMG", "<-", "%s %s\n", "SSL", "ERROR STRUCTURE");
        return 0;
    }
    int wait_ms = tmt_pmg_rw > 0 ? tmt_pmg_rw : Write_Wait_Default_Ms;
    int64_t deadline = Plat_Mono_Millis() + wait_ms;
    const char* fallback = nullptr;
    for (;;) {
        ERR_clear_error();
        int r = SSL_write(Session, data, length);
        if (r > 0) return r;
        int code = SSL_get_error(Session, r);
        if (Is_Want(code) && r < 0) {
            int w = Wait_For(Session_Fd, code, Left_Ms(deadline));
            if (w > 0) continue;
            fallback = w == 0 ? "WRITE TIMEOUT" : "WRITE SELECT";
        } else {
            fallback = Ssl_Error_Name(code);
        }
        break;
    }
    char text[256];
    unsigned long e = Lib_Error(text, sizeof text, fallback);
    Log_Detail_Line("PMG", "<-", "%s SENT FAILED #%lu - %s\n", "SSL", e, text);
    ERR_clear_error();
    Abandon_Session();
    return 0;
}

// What a read gets without waiting: the library takes what the socket holds
// and decrypts a record only when it is whole. The decrypted bytes; 1 when
// the session has ended or failed (the read reports it); 0 when only part of
// a record is there (the rest wakes the wait on the socket).
int Session_Look() {
    ERR_clear_error();
    unsigned char first = 0;
    int r = SSL_peek(Session, &first, 1);
    int code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(Session, r);
    ERR_clear_error();
    if (code == SSL_ERROR_NONE) return SSL_pending(Session) > 0 ? SSL_pending(Session) : 1;
    return Is_Want(code) ? 0 : 1;
}

}  // namespace

Tls_Wait_Times Tls_Waits = Default_Waits;

void Tls_Init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A second start (after a failed automatic restart) builds a fresh
    // context; an open session keeps its own reference to the old one.
    if (Ctx != nullptr) {
        SSL_CTX_free(Ctx);
        Ctx = nullptr;
    }
    Text<Path_Capacity + 128> line;
    const Log_Head head = Log_Head_Of(Log_Wording("PMG", "SSL"), "--");
    line.format("%s %s %s", Time_Stamp(), head.first, head.second);

    const Tls_Version& version = Version_In_Use();
    if constexpr (!Is_Legacy) line.append(version.name);
    ERR_clear_error();
    Ctx = SSL_CTX_new(TLS_client_method());
    bool ok = Ctx != nullptr && SSL_CTX_set_min_proto_version(Ctx, version.proto) == 1 &&
              SSL_CTX_set_max_proto_version(Ctx, version.proto) == 1;
    Path_Text ca_path;
    if (!ok) {
        line.append(Log_Wording(" METHOD NOT CREATED", "/TLS METHOD NOT CREATED"));
    } else {
        // TLS 1.0 and 1.1 sign with SHA-1, which the default security level
        // refuses: lowered for those versions only.
        if (version.proto != TLS1_2_VERSION) SSL_CTX_set_security_level(Ctx, 0);
        bool path_fits = ca_path.format("%sca.crt", Module_Dir.c_str());
        ERR_clear_error();
        if (!path_fits || SSL_CTX_load_verify_locations(Ctx, ca_path.c_str(), nullptr) != 1) {
            line.append_format(" NOT FOUND CERTIFICATE FILE %s", ca_path.c_str());
            ok = false;
        } else if (ERR_clear_error(), SSL_CTX_use_certificate_chain_file(Ctx, ca_path.c_str()) != 1) {
            line.append(" ERROR CERTIFIKATE CHAIN FILE");
            ok = false;
        } else {
            // The handshake does not stop on a bad certificate; Tls_Connect
            // checks the verification result afterwards.
            SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
            Pending_Count = 0;
            SSL_CTX_clear_mode(Ctx, SSL_MODE_AUTO_RETRY);
            ERR_clear_error();
            if (SSL_CTX_set_cipher_list(Ctx, Cipher_List) != 1) {
                line.append(" CIPHERS CANNOT BE SET");
                ok = false;
            } else {
                line.append(" Initialized");
            }
        }
    }
    ERR_clear_error();
    Log_Printf("%s\n", line.c_str());
    if (!ok) Tls_Free();
}

void Tls_Free() {
    Release_Session();
    if (Ctx != nullptr) SSL_CTX_free(Ctx);
    Ctx = nullptr;
}

int Tls_Connect() {
    // A session left over from a connection closed elsewhere is dropped.
    Release_Session();
    if (Channel_Type_Of(Pmg_Link) != SOCKET) return 0;
    int fd = Channel_Socket(Pmg_Link);

    Text<80> error;
    bool ok = false;
    if (Ctx == nullptr) {
        error.set("CTX=NULL");
    } else if (ERR_clear_error(), (Session = SSL_new(Ctx)) == nullptr) {
        error.set("CANNOT CREATE CTX");
    } else {
        Session_Channel = Pmg_Link;
        Session_Fd = fd;
        BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
        if (bio == nullptr) {
            error.set("CANNOT CREATE NEW BIO SOCKET");
        } else {
            BIO_set_nbio(bio, 1);
            SSL_set_bio(Session, bio, bio);
            // Whole records (several when they are there) in one receive;
            // Tls_Buffered counts what is read ahead.
            SSL_set_read_ahead(Session, 1);
            if (Plat_Socket_Nonblocking(fd, true) != 0)
                error.set("FIOBIO=1");
            else
                ok = Handshake(fd, &error) && Certificate_Ok(&error);
        }
    }
    if (!error.empty()) Channel_Log("PMG", "--", "%s ERROR %s\n", "SSL", error.c_str());
    ERR_clear_error();
    if (!ok) {
        Release_Session();
        return 0;
    }
    Pending_Count = 0;
    if constexpr (Is_Legacy) {
        if (Eft_Log_Level >= 0) Channel_Log("PMG", "--", "%s Open\n", "SSL");
    }
    return 1;
}

int Tls_Error_Log(void* session, int result, const char* context) {
    int code = SSL_get_error(static_cast<SSL*>(session), result);
    Channel_Log("PMG", "--", "ERROR %s %s #%d - %s\n", "SSL", context, code, Ssl_Error_Name(code));
    return code;
}

int Tls_Read(void* buf, int size, int* count) {
    *count = 0;
    if (!Session_Live()) {
        Log_Printf("- RETCODE_%s_ERROR\n", "SSL");
        return 0;
    }
    if (size <= 0) return 1;
    int64_t deadline = Plat_Mono_Millis() + Tls_Waits.read_ms;
    // Nothing held: wait for the socket first, as long as the read allows,
    // unless the last wait saw it ready already.
    bool ready = Channel_Take_Ready(Session_Channel);
    if (!ready && Pending_Count == 0 && SSL_has_pending(Session) == 0 &&
        Wait_For(Session_Fd, SSL_ERROR_WANT_READ, Tls_Waits.read_ms) <= 0)
        return 1;
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(Session, buf, size);
        int code = SSL_get_error(Session, r);
        if (code == SSL_ERROR_NONE) {
            *count = r;
            Pending_Count = SSL_pending(Session);
            return 1;
        }
        if (Is_Want(code)) {
            // A record not yet whole: wait for its next piece.
            if (Wait_For(Session_Fd, code, Left_Ms(deadline)) <= 0) return 1;
            continue;
        }
        Log_Printf("- %s_get_error: %d\n", "SSL", code);
        Pending_Count = SSL_pending(Session);
        if (Pending_Count < 0) Log_Printf("- %s_pending: %d\n", "SSL", Pending_Count);
        Log_Printf("- RETCODE_%s_ERROR\n", "SSL");
        ERR_clear_error();
        return 0;
    }
}

int Tls_Write(const void* data, int length, int* count) {
    const int written = Session_Write(data, length);
    // The legacy program leaves the count of a failed write as it was.
    if (written > 0 || !Is_Legacy) *count = written;
    return written;
}

int Tls_Close() {
    Release_Session();
    if constexpr (Is_Legacy) Channel_Log("PMG", "--", "%s Close\n", "SSL");
    return 1;
}

int Tls_Buffered(Channel ch) {
    if (ch != Pmg_Link || !Session_Live()) return 0;
    int held = SSL_pending(Session);
    if (held > 0) return held;
    // Bytes read ahead count only when they hold a whole record.
    return SSL_has_pending(Session) != 0 ? Session_Look() : 0;
}

bool Tls_Poll_Ready(Channel ch) {
    if (ch != Pmg_Link || !Session_Live()) return true;
    return Session_Look() > 0;
}

bool Pmg_Tls_Handshake() {
    if (Tls_Connect() == 1) return true;
    Pmg_Close();
    Pmg_Next_Server = true;
    return false;
}

void Tls_Reset() {
    Tls_Free();
    Tls_Waits = Default_Waits;
}
