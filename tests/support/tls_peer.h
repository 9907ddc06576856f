#pragma once
// The gateway side of TLS tests: certificates made at run time with the
// openssl command, and an in-process TLS server on 127.0.0.1 that serves one
// connection on its own thread. The server runs its session over memory
// buffers, so the test decides how its records are cut into TCP writes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tls_peer {

// One set of certificates for the whole test program, made on first use:
// a test CA and a foreign CA, one server key, and gateway certificates.
struct Cert_Set {
    std::string dir;           // ends in '/'
    std::string ca;            // the test CA (what "ca.crt" holds)
    std::string key;           // the key of every gateway certificate
    std::string gateway;       // CN "gateway.test", signed by the test CA
    std::string gateway_case;  // CN "Gateway.Test", signed by the test CA
    std::string gateway_nul;   // CN "gateway.test\0.evil", signed by the test CA
    std::string foreign;       // CN "gateway.test", signed by the foreign CA
};
const Cert_Set& Certs();

class Server {
public:
    using Script = std::function<void(Server&)>;
    // Listens on a free port of 127.0.0.1 and serves one connection: the
    // handshake with the given certificate (any version from TLS 1.0), then
    // the script. Without a script it reads until the client goes away. A
    // receive_buffer above 0 is the connection's socket receive buffer (a
    // server that stops reading then stops the client's writes soon).
    Server(const std::string& cert, Script script = {}, int receive_buffer = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const { return port; }
    // Waits for the session thread to end (at most a few seconds). The
    // destructor does not wait: it cuts the connection first.
    void Join();

    // For scripts: one gateway frame of application data (STX to ETX),
    // within ms; empty when none came.
    std::vector<uint8_t> Recv_Frame(int ms);
    // One TLS record with all the bytes; with pieces set its bytes go out in
    // one-byte TCP writes with a short pause between them.
    bool Send(const std::vector<uint8_t>& bytes, bool pieces);
    // One TLS record for each of the texts, all in one TCP write but for
    // their last keep bytes, which Send_Held sends.
    bool Send_Held_Back(const std::vector<std::vector<uint8_t>>& records, size_t keep);
    bool Send_Held();
    // Sends the close alert and stops.
    void Close_Notify();

    bool handshake_done = false;
    int version = 0;  // the negotiated protocol version

private:
    void Run(const Script& script);
    bool Flush(bool pieces);
    bool Feed(int ms);

    int listen_fd = -1;
    std::atomic<int> fd{-1};
    uint16_t port = 0;
    void* ctx = nullptr;
    void* ssl = nullptr;
    void* rbio = nullptr;
    void* wbio = nullptr;
    std::vector<uint8_t> app;
    std::vector<uint8_t> held;
    std::thread thread;
};

}  // namespace tls_peer
