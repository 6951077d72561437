#pragma once

// What both listeners' descriptor-shortage tests check of the accept back-off: after the
// first failure the pause starts at 10 ms and doubles up to 1 s, so a shortage of a known
// length allows only so many retries, and each failed retry is counted in the line that
// ends the run.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vektest
{
// The most retries that can fail within the shortage; timers never fire early, so a slow
// machine sees fewer, never more.
inline unsigned long MostRetriesWithin(std::chrono::steady_clock::duration shortage)
{
    unsigned long retries = 0;
    std::chrono::milliseconds pause{10};
    for (std::chrono::milliseconds waited = pause; waited <= shortage; waited += pause)
    {
        ++retries;
        pause = std::min(2 * pause, std::chrono::milliseconds(1000));
    }
    return retries;
}

// The number written just before the text in the first line that holds it.
inline std::optional<unsigned long> CountBefore(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
    {
        const size_t at = line.find(text);
        if (at == std::string::npos)
            continue;
        size_t start = at;
        while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9')
            --start;
        if (start == at)
            return std::nullopt;
        return std::stoul(line.substr(start, at - start));
    }
    return std::nullopt;
}
} // namespace vektest
