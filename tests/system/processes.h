// Programs run by the system tests and the fault harness: started with
// their output in files, waited for with a time limit, stopped or killed.
#ifndef PBX_SYSTEM_PROCESSES_H
#define PBX_SYSTEM_PROCESSES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);

// Polls the condition every few milliseconds until it holds or the time is
// up.
bool WaitUntil(const std::function<bool()> &condition, double seconds);

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort();

// The command that runs a program: from the environment variable (its
// words separated by '|', e.g. "wine-run.sh|PREFIX|pbx_host.exe"), or the
// Linux program at `linuxPath`.
std::vector<std::string> CommandFromEnvironment(const char *variable, const char *linuxPath);

class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { Kill(); }

    // Standard input from /dev/null; standard output and error appended
    // to the files when `append`, else they are made anew. `environment`:
    // NAME=VALUE entries added to this process's own.
    void Start(const std::vector<std::string> &args, const std::string &outPath, const std::string &errPath,
               bool append = false, const std::vector<std::string> &environment = {});
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }  // -1 when not running
    // True once the program has ended (its status is then kept).
    bool Ended();

    // The exit status, or -1 when the program has not ended in time (it is
    // then killed).
    int Wait(double seconds);
    int Stop(double seconds);  // the stop request (SIGTERM by default), then Wait
    void Kill();               // SIGKILL, and reaped
    void Signal(int number);   // any other signal (SIGSTOP, SIGCONT)

    std::string Out() const { return ReadFile(outPath_); }
    std::string Err() const { return ReadFile(errPath_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outPath_, errPath_;
};

#endif
