/*
 * The ChildProcess constructor spawns the program with its standard output on a pipe, and Finish
 * drains the pipe, reaps the child and returns both results. In between, a caller may use
 * WaitForOutput and Kill; output read early is kept and put in front by Finish. Finish is meant to
 * run once, and the destructor runs it if nobody has. RunChild does everything in one call.
 */
#pragma once

// Runs the probe program (or any program) as a real child process with a chosen
// environment, collecting its output. Every wait has a deadline.

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vektest
{
constexpr std::chrono::seconds c_childDeadline{60};

struct ChildResult
{
    int exitCode = -1; // -1 when the child did not end normally
    std::string output;
};

// Waits for the child until the deadline, then kills it. Returns the raw wait status.
inline std::optional<int> WaitForChild(pid_t child, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, which leads to the deadline
        // check and a short sleep.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(child, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child, which
            // would otherwise remain as a zombie.
            waitpid(child, &status, 0);
            return std::nullopt;
        }
        usleep(1000);
    }
}

class ChildProcess
{
public:
    // env: variables to set (a value) or remove (std::nullopt) on top of this process's.
    ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
        {
            const std::string text = *entry;
            // Inherited entries named in env are left out, so an override never stands beside the
            // old value.
            if (env.count(text.substr(0, text.find('='))) == 0)
                environment.push_back(text);
        }
        for (const auto& [name, value] : env)
            if (value)
                environment.push_back(name + "=" + *value);
        // These hold pointers into args and environment, so environment must be complete first:
        // growing it later could move its strings.
        std::vector<char*> argv, envp;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int pipeEnds[2];
        // O_CLOEXEC keeps other children from inheriting the write end, which would delay the end
        // of output. The copy made by dup2 does not carry the flag and stays open in this child.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // While this process held a write end, read would never report the end of output and
        // Finish would run into its deadline.
        close(pipeEnds[1]);
        m_output = pipeEnds[0];
        if (error != 0)
        {
            // A throwing constructor gets no destructor call, so the pipe is closed here.
            close(m_output);
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(error));
        }
    }
    ~ChildProcess()
    {
        if (m_pid > 0)
            Finish();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the child writes something, or the timeout passes; what came is kept.
    bool WaitForOutput(std::chrono::milliseconds timeout)
    {
        pollfd waiting{m_output, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char chunk[256];
        const ssize_t got = read(m_output, chunk, sizeof(chunk));
        if (got <= 0)
            return false;
        m_early.append(chunk, static_cast<size_t>(got));
        return true;
    }

    size_t OutputSize() const { return m_early.size(); }
    void Kill() { kill(m_pid, SIGKILL); }

    ChildResult Finish()
    {
        ChildResult result;
        result.output.swap(m_early);
        const auto deadline = std::chrono::steady_clock::now() + c_childDeadline;
        char chunk[4096];
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd waiting{m_output, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t got = read(m_output, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            result.output.append(chunk, static_cast<size_t>(got));
        }
        close(m_output);
        // Uses the same deadline as the reading above. Even when it has passed, WaitForChild asks
        // once before killing, so a child that has already ended keeps its exit code.
        const auto status = WaitForChild(m_pid, deadline);
        m_pid = -1;
        if (status && WIFEXITED(*status))
            result.exitCode = WEXITSTATUS(*status);
        return result;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_early;
};

inline ChildResult RunChild(const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env)
{
    return ChildProcess(args, env).Finish();
}
} // namespace vektest
