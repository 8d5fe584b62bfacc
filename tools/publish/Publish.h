// kvo-publish: the maker's side. Generates key pairs, signs documents, builds release packages,
// segments large files, builds drum content and writes the whole service tree. Each verb lives in
// its own file and takes the words after its name.
#pragma once

#include <string>
#include <vector>

namespace kvopublish
{
using Arguments = std::vector<std::string>;

// A verb returns the process exit code; errors are thrown as std::runtime_error with a message.
using Verb = int (*) (const Arguments& arguments);

struct VerbEntry
{
    const char* name;      // the verb as typed
    Verb run;              // its implementation
    const char* usage;     // one line of help
};
} // namespace kvopublish
