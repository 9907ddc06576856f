/*
 * Wraps the process-level system calls the service needs: notifying systemd, running a command and
 * collecting its output, starting the program anew, and leaving at once. Plat_Run is the only call
 * here that waits for a child; Plat_Spawn_Self drops the process id. A restart pairs
 * Plat_Own_Path, which supplies the path, with Plat_Spawn_Self and then Plat_Exit_Now.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

extern char** environ;

int Plat_Notify(const char* state) {
    int r = sd_notify(0, state);
    if (r > 0) return 1;
    return r == 0 ? 0 : -1;
}

bool Plat_Supervised() {
    const char* sock = getenv("NOTIFY_SOCKET");
    if (sock != nullptr && sock[0] != '\0') return true;
    return isatty(STDIN_FILENO) == 0;
}

Plat_Run_Result Plat_Run(const char* const argv[], char* out, size_t cap) {
    Plat_Run_Result result{0, -1};
    if (out != nullptr && cap > 0) out[0] = '\0';
    int pipe_fd[2] = {-1, -1};
    // With cap 1 only the terminator fits, so no pipe is made and the child keeps our standard
    // output and error.
    bool capture = out != nullptr && cap > 1;
    if (capture && pipe2(pipe_fd, O_CLOEXEC) != 0) {
        result.spawn_error = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        // dup2 leaves close-on-exec off on the copies, so the child keeps 1 and 2 while both
        // original pipe ends vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDERR_FILENO);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must go before the read loop: read reports the end only once no
    // writer is left.
    if (capture) close(pipe_fd[1]);
    if (rc != 0) {
        if (capture) close(pipe_fd[0]);
        result.spawn_error = rc;
        return result;
    }
    if (capture) {
        size_t used = 0;
        char sink[512];
        for (;;) {
            // One byte stays reserved for the terminator. With cap 8, seven bytes reach out and
            // the rest goes to sink, so a talkative child does not block on a full pipe.
            char* dst = used + 1 < cap ? out + used : sink;
            size_t room = used + 1 < cap ? cap - 1 - used : sizeof sink;
            ssize_t n = read(pipe_fd[0], dst, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (dst != sink) used += static_cast<size_t>(n);
        }
        out[used] = '\0';
        close(pipe_fd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    // A child killed by a signal leaves exit_code at its initial -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

bool Plat_Own_Path(Path_Text& out) {
    // The path read at start: once the file there has been replaced, the
    // system's link names the running file "<path> (deleted)", and the path
    // itself names the new build.
    const char* path = Plat_Module_Path();
    return path[0] != '\0' && out.set(path);
}

int Plat_Spawn_Self(const char* path) {
    const char* argv[] = {path, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv), environ);
}

void Plat_Exit_Now(int code) {
    // Every stream, standard output's whole-line stream among them.
    fflush(nullptr);
    // _exit skips atexit handlers and static destructors, hence the explicit flush before it.
    _exit(code);
}

void Plat_Read_Key() {
    char c;
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
}

const char* Plat_Env(const char* name) { return getenv(name); }

void Plat_Locale_Ctype_Default() { setlocale(LC_CTYPE, ""); }
