// How a fuzz target tells a refusal from a failure. The store refuses by throwing
// std::runtime_error itself with one line for the user (require); a library's error derived from
// it (system_error, regex_error) or a message the target does not name is a failure, and the
// target aborts so that the fuzzer keeps the input.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace kvofuzz
{
// True for an error the store raised: exactly std::runtime_error, one line, not empty.
inline bool storeMessage (const std::runtime_error& error)
{
    const std::string text = error.what();
    return typeid (error) == typeid (std::runtime_error) && ! text.empty() && text.find ('\n') == std::string::npos;
}

// Aborts unless the error is the store's and says one of `messages`.
inline void expectRefusal (const std::runtime_error& error, std::initializer_list<const char*> messages)
{
    if (storeMessage (error))
        for (const char* message : messages)
            if (error.what() == std::string (message))
                return;
    std::abort();
}

// Aborts unless the error is the store's.
inline void expectStoreMessage (const std::runtime_error& error)
{
    if (! storeMessage (error))
        std::abort();
}
} // namespace kvofuzz
