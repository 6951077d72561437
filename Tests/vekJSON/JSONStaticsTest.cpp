// The library's statics are made when it loads and released in the reverse order: the error
// category is registered for destruction first, the shared null value after it, so unloading
// releases the null value first and the category last. This runs in its own executable
// because it watches every destructor registration of the process, from before main on.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include <gtest/gtest.h>

#include <vekJSON/JSONErrorCat.h>
#include <vekJSON/JSONUtil.h>

namespace
{
// Written while the libraries load, before any constructor of this file has run: constant
// initialised storage only.
constexpr size_t c_capacity = 4096;
const void* g_registered[c_capacity];
std::atomic<size_t> g_count{0};

using CxaAtexit = int (*)(void (*)(void*), void*, void*);

// The registration index of an object, or -1 when its destruction was never registered.
long RegistrationIndex(const void* object)
{
    const size_t count = std::min(g_count.load(), c_capacity);
    for (size_t index = 0; index < count; ++index)
        if (g_registered[index] == object)
            return static_cast<long>(index);
    return -1;
}
} // namespace

// Every static destructor of the process is registered through here; the real registration
// follows, so the order of destruction at unload is the reverse of g_registered.
extern "C" __attribute__((visibility("default"))) int __cxa_atexit(void (*function)(void*), void* object, void* dso)
{
    static const CxaAtexit real = reinterpret_cast<CxaAtexit>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    const size_t index = g_count.fetch_add(1);
    if (index < c_capacity)
        g_registered[index] = object;
    return real(function, object, dso);
}

TEST(JsonStatics, TheSharedNullValueIsReleasedBeforeTheErrorCategory)
{
    const JsonValue& sharedNull = TryGetRef(JsonValue(), "absent");
    ASSERT_TRUE(sharedNull.IsNull());

    const long category = RegistrationIndex(&JsonErrorCategory::s_item);
    const long null = RegistrationIndex(&sharedNull);
    ASSERT_GE(category, 0) << "the error category's destruction is registered when the library loads";
    ASSERT_GE(null, 0) << "the shared null value's destruction is registered when the library loads";
    EXPECT_LT(category, null) << "the error category must be registered first, so that it is released last";
}
