// kvo-publish VERB ARGS...: see Publish.h.
#include "Publish.h"
#include "Packaging.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace kvopublish
{
// One line per verb; each file of this folder defines its verb.
const VerbEntry verbs[] = {
    { "keygen", keygen, "SECRET-FILE PUBLIC-FILE: a new Ed25519 pair, each file one line of 64 hex digits (the secret seed, mode 0600; the public key)" },
    { "site", site, "DESCRIPTION.json TREE: writes the catalog, release-status and current-version documents of the description into the service tree" },
    { "sign", sign, "[--key SECRET-FILE] PAYLOAD.json ENVELOPE.json: the signed envelope of the payload text" },
    { "package", package, "[--key SECRET-FILE] [--arch A] [--level 0-9] SLUG FOLDER OUT.zip: a release package with its signed manifest" },
    { "segment", segment, "[--parts N] --version V [--arch A] package FILE FOLDER | [--parts N] --version L [--key SECRET-FILE] library FILE FOLDER: checksummed parts and their manifest" },
    { "library", library, "[--rom-bytes B] [--chunks N] [--expansion COUNT:BYTES] [--level 0-9] [--omit NAME] [--add NAME] [--add-empty NAME] OUT.zip: the ROM player's factory library archive (ROM of the build's size, 16 chunks, stored); --omit, --add, --add-empty make faulty ones" },
    { "drums", drums, "DESCRIPTION.json TREE: the drum catalog, WAV previews, sound files and kit archives of the description, at their routes" },
    { nullptr, nullptr, nullptr },
};
} // namespace kvopublish

// Runs the verb named by argv[1] from the verbs table. The exit status is the verb's own result, 1
// when it throws, or 2 after the usage list when no verb matched.
int main (int argc, char** argv)
{
    using namespace kvopublish;
    // With no arguments the verb is empty, which matches no entry and leads to the usage list.
    const std::string verb = argc > 1 ? argv[1] : "";
    for (const VerbEntry& entry : verbs)
    {
        // The terminating entry has a null name, so it is skipped before any comparison with its
        // name.
        if (entry.name == nullptr || verb != entry.name)
            continue;
        try
        {
            // The verb gets only the words after its own name: for "kvo-publish sign p.json
            // e.json", Arguments is built from argv + 2 up to argv + argc, giving "p.json" and
            // "e.json".
            return entry.run (Arguments (argv + 2, argv + argc));
        }
        catch (const std::exception& error)
        {
            // Any std::exception from a verb, including its own usage errors, ends as one line on
            // stderr carrying the verb's name.
            std::cerr << "kvo-publish " << verb << ": " << error.what() << "\n";
            return 1;
        }
    }
    std::cerr << "usage: kvo-publish VERB ARGS...\n";
    // The usage list follows the order of the verbs table, one line per named entry.
    for (const VerbEntry& entry : verbs)
        if (entry.name != nullptr)
            std::cerr << "  " << entry.name << " " << entry.usage << "\n";
    return 2;
}
