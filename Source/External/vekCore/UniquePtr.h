#pragma once

#include <memory>

// Single-owner pointer of the core headers.
template <class T, class Deleter = std::default_delete<T>>
using UniquePtr = std::unique_ptr<T, Deleter>;
