// Release packages whose manifest is signed with the build's key, so the archive and manifest
// checks behind the signature meet mutated input. The input is the manifest's payload text, then
// alternating entry names and contents, each part after the two bytes FF FE (never UTF-8, so
// never inside a name).
#include "Resign.h"
#include "ScratchDrive.h"

#include <vector>

namespace
{
std::vector<std::string> parts (const std::string& input)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = input.find ("\xff\xfe", from)) != std::string::npos; from = at + 2)
        out.push_back (input.substr (from, at - from));
    out.push_back (input.substr (from));
    return out;
}

// The package as the maker writes it: the signed manifest first, then the listed entries.
bool writePackage (const std::vector<std::string>& input, const juce::File& zip)
{
    juce::ZipFile::Builder builder;
    const std::string envelope = juce::JSON::toString (kvofuzz::signedEnvelope (input[0]), true).toStdString();
    builder.addEntry (new juce::MemoryInputStream (envelope.data(), envelope.size(), true), 0, "kvo-release.json", {});
    for (size_t i = 1; i < input.size(); i += 2)
    {
        const std::string content = i + 1 < input.size() ? input[i + 1] : std::string();
        builder.addEntry (new juce::MemoryInputStream (content.data(), content.size(), true), 0,
                          juce::String::fromUTF8 (input[i].data(), static_cast<int> (input[i].size())), {});
    }
    juce::FileOutputStream out (zip);
    return out.openedOk() && builder.writeToStream (out, nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::vector<std::string> input = parts (std::string (reinterpret_cast<const char*> (data), size));
    if (! kvofuzz::textual (input[0]))
        return 0;
    for (size_t i = 1; i < input.size(); i += 2)
        if (! kvofuzz::textual (input[i]))
            return 0;

    kvofuzz::verifyOnScratchDrive ([&] (const juce::File& zip) { return writePackage (input, zip); });
    return 0;
}
