#pragma once

// Runs a built command-line tool as a child process and collects what it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace vektest
{
struct ToolRun
{
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs the program with the arguments, the input (or /dev/null without one) on its standard
// input; files instead of pipes, so nothing can block while it runs, and a deadline for the child.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& input = std::nullopt)
{
    TempFolder scratch;
    const std::string inputPath = input ? scratch / "stdin" : std::string("/dev/null");
    const std::string outputPath = scratch / "stdout";
    const std::string errorPath = scratch / "stderr";
    if (input)
        WriteFile(inputPath, *input);
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    ToolRun run;
    const pid_t child = fork();
    if (child == 0)
    {
        const int in = open(inputPath.c_str(), O_RDONLY);
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0)
    {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << std::filesystem::path(program).filename().string() << " did not end within its deadline";
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = ReadFile(outputPath);
    run.errors = ReadFile(errorPath);
    return run;
}
} // namespace vektest
