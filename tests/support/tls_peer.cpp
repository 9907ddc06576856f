/*
 * Makes a set of test certificates and runs a TLS server that speaks to one client from its own
 * thread. The OpenSSL session never touches the socket: Feed moves received bytes into the memory
 * buffer it reads, and Flush sends what it left in the other. Run drives the handshake over that
 * pair, then hands the thread to the script, whose calls to Recv_Frame and Send use the same two
 * steps. The constructor starts the thread last, and the destructor joins it before freeing what
 * it uses.
 */
#include "tests/support/tls_peer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/net.h"
#include "tests/channels/net_peer.h"
#include "tests/support/test_support.h"

namespace tls_peer {

namespace {

// The command's output is discarded, so the exception carries the whole command line for running
// it by hand. A shell parses args, which is why the subjects below stand in single quotes.
void Run_Openssl(const std::string& args) {
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A certificate whose common name holds an embedded NUL: the openssl command
// cannot write one, so it is built here and signed by the test CA.
void Make_Nul_Name_Cert(const Cert_Set& s, const std::string& out) {
    // Reads ca.key, ca.pem and gw.key from disk, so Make_Certs must have created all three before
    // it calls this.
    FILE* f = fopen((s.dir + "ca.key").c_str(), "r");
    EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(s.ca.c_str(), "r");
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(s.key.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);

    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    static const unsigned char name[] = "gateway.test\0.evil";
    // The length is passed explicitly: 12 bytes of "gateway.test", the NUL and 5 of ".evil" make
    // 18. With -1 OpenSSL would use strlen and stop at 12, leaving an ordinary gateway.test
    // certificate.
    X509_NAME_add_entry_by_NID(X509_get_subject_name(cert), NID_commonName, MBSTRING_ASC, name,
                               static_cast<int>(sizeof name - 1), -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    // The signature covers the fields set above, so any new field must be set before this line.
    X509_sign(cert, ca_key, EVP_sha256());
    f = fopen(out.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
}

Cert_Set Make_Certs() {
    // Static, so the directory object outlives this call: the returned set holds only paths into
    // it.
    static Temp_Dir dir;
    Cert_Set s;
    s.dir = dir.Path();
    const std::string& d = s.dir;
    s.ca = d + "ca.pem";
    s.key = d + "gw.key";
    s.gateway = d + "gw.pem";
    s.gateway_case = d + "gw_case.pem";
    s.gateway_nul = d + "gw_nul.pem";
    s.foreign = d + "gw_foreign.pem";
    auto ca = [&](const std::string& name, const std::string& cn) {
        Run_Openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout " + d + name + ".key -out " + d +
                    name + ".pem -subj '/CN=" + cn + "'");
    };
    ca("ca", "Zanther Test CA");
    ca("foreign_ca", "Foreign Test CA");
    Run_Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + s.key);
    // Each request is made with the one key s.key, so the server can load the same key with any of
    // these certificates. The issuer picks the signer: s.gateway and s.foreign share a name and
    // differ in the CA.
    auto leaf = [&](const std::string& out, const std::string& cn, const std::string& issuer) {
        Run_Openssl("req -new -key " + s.key + " -out " + out + ".csr -subj '/CN=" + cn + "'");
        Run_Openssl("x509 -req -sha256 -days 2 -in " + out + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
                    ".key -CAcreateserial -out " + out);
    };
    leaf(s.gateway, "gateway.test", "ca");
    leaf(s.gateway_case, "Gateway.Test", "ca");
    leaf(s.foreign, "gateway.test", "foreign_ca");
    Make_Nul_Name_Cert(s, s.gateway_nul);
    return s;
}

// The server thread talks to its socket with plain system calls, not through
// the platform layer: that layer keeps one last-error value for the
// program's single thread, which the client under test reads meanwhile.
bool Wait_In(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

const Cert_Set& Certs() {
    static const Cert_Set set = Make_Certs();
    return set;
}

Server::Server(const std::string& cert, Script script, int receive_buffer) {
    listen_fd = net_peer::Listen(&port, 4);
    // Set on the listener before any connection comes: the accepted socket
    // takes it, and its window is offered small from the start.
    if (receive_buffer > 0) setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    // Level 0 lifts OpenSSL's own limits on old algorithms, which can refuse a TLS 1.0 handshake
    // even where the minimum version permits it.
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
    SSL_CTX_use_certificate_file(c, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(c, Certs().key.c_str(), SSL_FILETYPE_PEM);
    ctx = c;
    // The lambda holds its own copy of the script, since the parameter is gone once the
    // constructor returns.
    thread = std::thread([this, script] { Run(script); });
}

Server::~Server() {
    // Wakes a thread that still waits for a connection or for input.
    shutdown(listen_fd, SHUT_RDWR);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    Join();
    // SSL_free also releases both memory buffers, which SSL_set_bio handed over to the session;
    // freeing rbio or wbio here would be a double free.
    if (ssl != nullptr) SSL_free(static_cast<SSL*>(ssl));
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
    if (fd >= 0) close(fd);
    if (listen_fd >= 0) close(listen_fd);
}

void Server::Join() {
    if (thread.joinable()) thread.join();
}

// Empties the outgoing buffer into the socket. With pieces set, a 100-byte record takes 100 sends;
// otherwise each chunk read goes out in one. MSG_NOSIGNAL turns a closed connection into a false
// result instead of a SIGPIPE that would end the test program.
bool Server::Flush(bool pieces) {
    BIO* out = static_cast<BIO*>(wbio);
    uint8_t buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
        int step = pieces ? 1 : n;
        for (int at = 0; at < n; at += step) {
            if (send(fd, buf + at, static_cast<size_t>(step), MSG_NOSIGNAL) != step) return false;
            if (pieces) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    return true;
}

// Makes one read of up to 4096 bytes, which may hold only part of a record, so callers retry their
// SSL call and feed again. Timeout, end of stream and error all give false.
bool Server::Feed(int ms) {
    if (!Wait_In(fd, ms)) return false;
    uint8_t buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(static_cast<BIO*>(rbio), buf, static_cast<int>(n));
    return true;
}

void Server::Run(const Script& script) {
    if (!Wait_In(listen_fd, 3000)) return;
    int conn = accept(listen_fd, nullptr, nullptr);
    if (conn < 0) return;
    fd = conn;
    SSL* s = SSL_new(static_cast<SSL_CTX*>(ctx));
    ssl = s;
    // An empty memory buffer reports "retry" rather than end of data, so the session asks for
    // input with SSL_ERROR_WANT_READ.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    rbio = in;
    wbio = out;
    SSL_set_bio(s, in, out);
    SSL_set_accept_state(s);
    for (;;) {
        int r = SSL_do_handshake(s);
        // Flushed before the result is looked at: a step that wants more input has often written a
        // reply the client is waiting for, and a failed one may have left an alert.
        if (!Flush(false)) return;
        if (r == 1) break;
        if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ || !Feed(3000)) return;
    }
    handshake_done = true;
    version = SSL_version(s);
    if (script) {
        script(*this);
    } else {
        // The bytes are taken off the socket but not decrypted. The loop ends when the client
        // closes or stays silent for three seconds.
        while (Feed(3000)) {
        }
    }
}

std::vector<uint8_t> Server::Recv_Frame(int ms) {
    SSL* s = static_cast<SSL*>(ssl);
    for (;;) {
        if (app.size() >= 4) {
            // The 6 are STX, type, two length bytes, CRC and ETX. Length bytes 05 01 give 261, so
            // the frame is 267 bytes. Bytes beyond it stay in app for the next call.
            size_t total = static_cast<size_t>(app[2] | (app[3] << 8)) + 6;
            if (app.size() >= total) {
                std::vector<uint8_t> frame(app.begin(), app.begin() + static_cast<long>(total));
                app.erase(app.begin(), app.begin() + static_cast<long>(total));
                return frame;
            }
        }
        uint8_t buf[16384];
        int r = SSL_read(s, buf, sizeof buf);
        if (r > 0) {
            app.insert(app.end(), buf, buf + r);
            continue;
        }
        // ms limits each wait for input, not the whole call. A partial frame stays in app when
        // this returns empty.
        if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ || !Feed(ms)) return {};
    }
}

bool Server::Send(const std::vector<uint8_t>& bytes, bool pieces) {
    if (SSL_write(static_cast<SSL*>(ssl), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        return false;
    return Flush(pieces);
}

bool Server::Send_Held_Back(const std::vector<std::vector<uint8_t>>& records, size_t keep) {
    for (const std::vector<uint8_t>& r : records)
        if (SSL_write(static_cast<SSL*>(ssl), r.data(), static_cast<int>(r.size())) != static_cast<int>(r.size()))
            return false;
    // A single read takes all the records, so together they must encrypt to no more than buf
    // holds, and to more than keep. With 100 bytes and keep 10, 90 go out now and 10 are held.
    uint8_t buf[16384];
    int n = BIO_read(static_cast<BIO*>(wbio), buf, sizeof buf);
    if (n <= 0 || keep >= static_cast<size_t>(n)) return false;
    const size_t now = static_cast<size_t>(n) - keep;
    held.assign(buf + now, buf + n);
    return send(fd, buf, now, MSG_NOSIGNAL) == static_cast<ssize_t>(now);
}

// Must come before any other send: later records ahead of the held bytes would break the client's
// record stream.
bool Server::Send_Held() {
    bool ok = send(fd, held.data(), held.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(held.size());
    held.clear();
    return ok;
}

void Server::Close_Notify() {
    // Only queues the alert and does not wait for the client's; Flush puts it on the wire.
    SSL_shutdown(static_cast<SSL*>(ssl));
    Flush(false);
}

}  // namespace tls_peer
