/*
 * Runs child programs for the tests and gives the small file, port and waiting helpers around
 * them. A Process holds one child at a time: Start spawns it and sets pid_, Ended or Kill reaps
 * it, and both put pid_ back to -1, so a process number that has been reaped is not signalled
 * again. Stop is a signal followed by Wait, and Wait is WaitUntil polling Ended, with Kill when
 * the time runs out. The exit status stays in status_ until the next Start.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

// A file that can't be opened gives "", the same as an empty one.
std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool WaitUntil(const std::function<bool()> &condition, double seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // The condition is tested before the clock, so it is tried at least once, even with zero
    // seconds.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int FreePort()
{
    // The address keeps port 0, which makes bind pick a free port; getsockname then reads back
    // which one it was.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

void Process::Start(const std::vector<std::string> &args, const std::string &outPath, const std::string &errPath,
                    bool append, const std::vector<std::string> &environment)
{
    // A child still running from an earlier Start is killed and reaped first, or its pid would be
    // lost.
    Kill();
    outPath_ = outPath;
    errPath_ = errPath;
    status_ = -1;
    const int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), mode, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), mode, 0644);
    std::vector<char *> argv;
    // The pointers go into the strings of `args`, which outlive the spawn call.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the first word must be a path. After a failed spawn
    // Running() is false and Wait returns -1 at once.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

bool Process::Ended()
{
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // A child ended by a signal gets the shell's number for it: SIGTERM, 15, gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

int Process::Wait(double seconds)
{
    if (pid_ <= 0) return status_;
    if (!WaitUntil([&] { return Ended(); }, seconds)) {
        Kill();
        return -1;
    }
    return status_;
}

// The stop request: SIGTERM, or SIGINT when PBX_SYSTEM_STOP_SIGNAL=INT
// (Wine hands SIGINT to a Windows program as Ctrl+C).
static int StopSignal()
{
    const char *value = std::getenv("PBX_SYSTEM_STOP_SIGNAL");
    return value != nullptr && std::string(value) == "INT" ? SIGINT : SIGTERM;
}

int Process::Stop(double seconds)
{
    // A child that has already exited but isn't reaped yet ignores the signal, and Wait still
    // returns its own status.
    if (pid_ > 0) kill(pid_, StopSignal());
    return Wait(seconds);
}

void Process::Signal(int number)
{
    if (pid_ > 0) kill(pid_, number);
}

std::vector<std::string> CommandFromEnvironment(const char *variable, const char *linuxPath)
{
    const char *value = std::getenv(variable);
    // A variable set to nothing counts as unset.
    if (value == nullptr || *value == 0) return {linuxPath};
    std::vector<std::string> words;
    std::stringstream text(value);
    for (std::string word; std::getline(text, word, '|');) words.push_back(word);
    return words;
}

void Process::Kill()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = -1;
}
