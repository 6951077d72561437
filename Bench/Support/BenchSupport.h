#pragma once

// What the benchmark programs share: a reporter that keeps each figure for a table printed
// after the run, a scratch folder, and the main that runs them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vekbench
{
// Prints each run as the console does and keeps each benchmark's seconds per iteration by
// name: with --benchmark_repetitions the median, which a busy machine disturbs least;
// without, the one run.
class FigureReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            std::string name = run.run_name.str();
            const size_t manual = name.find("/manual_time");
            if (manual != std::string::npos)
                name.erase(manual);
            if (median || m_medians.count(name) == 0)
                m_seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (median)
                m_medians.insert(name);
        }
    }

    // The table of figures and ratios, after all runs.
    virtual void PrintTable() const = 0;

protected:
    // 0 when the benchmark did not run.
    double Seconds(const std::string& name) const
    {
        const auto found = m_seconds.find(name);
        return found == m_seconds.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> m_seconds;
    std::set<std::string> m_medians;
};

// A new folder /tmp/<prefix>-XXXXXX; a benchmark without it cannot run.
inline std::string ScratchFolder(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Runs the benchmarks the command line names, then prints the reporter's table. setup runs
// only for a sound command line and returns the scratch folder, which is removed at the end.
inline int Main(int argc, char** argv, FigureReporter& reporter, std::string (*setup)())
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string scratch = setup();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
} // namespace vekbench
