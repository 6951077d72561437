/*
 * Four threads parse the same complete and cut-off text over and over and look up an absent key,
 * each counting mismatches in its own slot, which the main thread reads only after joining them
 * all, so the counts need no lock.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <vekJSON/JSONUtil.h>

namespace
{
// Parses share only constant tables and the error category; lookups share the null.
TEST(JsonThreads, IndependentParsesAndLookupsRunTogether)
{
    // Cut off after the last colon: adding true} completes it, while parsed as it stands it must
    // fail with code 8.
    const std::string text = "{\"k\":[1,2.5,\"\\u00e9\",{\"x\":null}],\"bad\":";
    constexpr int c_threads = 4;
    constexpr int c_rounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> failures(c_threads, 0);
    for (int t = 0; t < c_threads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < c_rounds; ++round)
            {
                std::error_code error;
                const JsonValue good = JsonValue::Parse(text + "true}", error);
                if (error || good.Serialize() != "{\"k\":[1,2.5,\"\xC3\xA9\",{\"x\":null}],\"bad\":true}")
                    ++failures[t];
                JsonValue::Parse(text, error);
                if (error.value() != 8 || error.message() != "Malformed token")
                    ++failures[t];
                if (!TryGetRef(good, "missing").IsNull())
                    ++failures[t];
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < c_threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}
} // namespace
