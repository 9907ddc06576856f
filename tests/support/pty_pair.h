#pragma once
// A pseudo-terminal pair for serial tests: the test plays the terminal on the
// master side, the code under test opens the slave by its path.
#include <string>

class Pty_Pair {
public:
    Pty_Pair();
    ~Pty_Pair();
    Pty_Pair(const Pty_Pair&) = delete;
    Pty_Pair& operator=(const Pty_Pair&) = delete;

    const std::string& Slave_Path() const { return slave; }
    bool Ok() const { return master >= 0; }
    // Writes bytes as the terminal would send them.
    void Send(const std::string& bytes);
    // Reads what arrived on the terminal's side within timeout_ms.
    std::string Receive(int timeout_ms, size_t max = 65536);
    // The terminal goes away: the slave side hangs up.
    void Close_Master();
    int Master_Fd() const { return master; }
    // Opens the slave side as the program would use a serial port that is
    // registered directly in the channel table: raw and non-blocking. -1 on
    // failure; the caller owns the descriptor.
    int Open_Raw_Slave() const;
    // Hands the master descriptor to the caller, who then closes it.
    int Release_Master() {
        int fd = master;
        master = -1;
        return fd;
    }

private:
    int master = -1;
    std::string slave;
};
