// kvo-publish: the maker's side. Generates key pairs, signs documents, builds release packages,
// segments large files, builds drum content and writes the whole service tree. Each verb lives in
// its own file and takes the words after its name.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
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

// A path typed on the command line, relative to the working folder unless absolute.
inline juce::File fileArgument (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}

// Key files are one line of lowercase hex: the secret file holds the 32-byte Ed25519 seed
// (mode 0600), the public file the 32-byte public key.
using SecretKey = std::array<unsigned char, 64>;   // libsodium's seed + public key form
using PublicKey = std::array<unsigned char, 32>;
SecretKey readSecretKey (const std::string& path);
PublicKey readPublicKey (const std::string& path);

// The verbs of the table in main.cpp.
int keygen (const Arguments& arguments);
int site (const Arguments& arguments);
int drums (const Arguments& arguments);
} // namespace kvopublish
