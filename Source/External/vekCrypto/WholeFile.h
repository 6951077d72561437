#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vekCryptoExport.h"

// Whole reads of key files, sealed files and streams, each up to a bound, shared by the
// libraries and the tools so that every one of them refuses the same files the same way.

// The largest key file that prototypes and the protoseal tool take: a key is a short text,
// and a bound keeps a stray link or a huge file from filling memory.
constexpr size_t c_maxKeyFileBytes = size_t(1) << 20;

// What a read found. Each caller words its own texts from it.
struct WholeFileRead
{
    enum Outcome
    {
        eRead,        // content holds every byte
        eMissing,     // nothing at the path
        eOpenFailed,  // errorNumber says why
        eFolder,      // a folder where a file should be
        eNotRegular,  // a FIFO, a device or a socket: never read, so it cannot block or flood
        eTooLarge,    // more than the bound; size is the file's size when it is known, else 0
        eReadFailed,  // errorNumber says why
    };
    Outcome outcome = eRead;
    int errorNumber = 0;
    uint64_t size = 0;

    bool Ok() const noexcept { return outcome == eRead; }
};

// Reads the regular file at the path whole, in binary, up to maxBytes bytes. A symbolic
// link counts as the file it leads to; the type is taken from the opened file (opened
// without waiting for a writer), so a link swapped after a check cannot slip a FIFO or a
// device in. content changes only when the whole file was read; whatever was read of a
// refused file is zeroed before it is freed, so the reader serves key files too.
VEKCRYPTO_API WholeFileRead ReadWholeFile(const std::string& path, size_t maxBytes, std::string& content);

// Reads an open descriptor (a pipe, standard input) to its end, up to maxBytes bytes, with
// the same rules for content.
VEKCRYPTO_API WholeFileRead ReadWholeStream(int fd, size_t maxBytes, std::string& content);
