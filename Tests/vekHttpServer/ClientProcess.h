#pragma once

// A client program run beside the test and spoken to line by line: the test writes a command
// to its standard input and reads the line it answers, with a deadline on every read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vektest
{
class ClientProcess
{
public:
    explicit ClientProcess(const std::vector<std::string>& arguments)
    {
        // A client that has died must fail the next write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0)
            return;
        if (pipe2(fromChild, O_CLOEXEC) != 0)
        {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
    }
    ~ClientProcess()
    {
        // Closing its input ends the client; a client that hangs is ended.
        CloseInput();
        if (m_pid > 0 && !Finish(std::chrono::seconds(10)))
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0)
            close(m_output);
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    bool Send(const std::string& line)
    {
        const std::string text = line + "\n";
        return m_input >= 0 && write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line the client writes, without its end; "(no answer)" at the deadline.
    std::string ReadLine(std::chrono::milliseconds deadline)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        size_t scanned = 0;
        for (;;)
        {
            // Only the bytes not looked at yet: long lines stay linear.
            const size_t end = m_pending.find('\n', scanned);
            if (end != std::string::npos)
            {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            scanned = m_pending.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_output < 0)
                return "(no answer)";
            pollfd readable{m_output, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t count = read(m_output, chunk, sizeof chunk);
            if (count <= 0)
                return "(no answer)";
            m_pending.append(chunk, static_cast<size_t>(count));
        }
    }

    std::string Ask(const std::string& line, std::chrono::milliseconds deadline)
    {
        return Send(line) ? ReadLine(deadline) : "(no answer)";
    }

    void CloseInput()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
    }

    // Waits for the client to end on its own; false when it still runs at the deadline.
    bool Finish(std::chrono::milliseconds deadline)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            poll(nullptr, 0, 10);
        }
        m_pid = -1;
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};
} // namespace vektest
