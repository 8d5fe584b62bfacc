// The maker's packaging verbs: signed envelopes, release packages and segments, written exactly
// as the store accepts them. The secret key comes from --key, or in test and demo builds from the
// throwaway pair the build made (KVO_PUBLISHER_SECRET).
#pragma once

#include "Publish.h"

#include "library/SampleLibrary.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvopublish
{
// "--name value" options and the remaining words, in order.
struct Options
{
    std::map<std::string, std::string> named;   // option name without dashes to its value
    std::vector<std::string> words;              // everything else
};

// Splits arguments; an option outside `known` or without a value throws.
Options parseOptions (const Arguments& arguments, const std::vector<std::string>& known);

// The named option, or fallback when absent.
std::string option (const Options& options, const std::string& name, const std::string& fallback);

// The publisher's secret key: --key, else the build's throwaway key.
SecretKey publisherSecret (const Options& options);

// The envelope of payload text: "signed_payload", "signature", "payload", "algorithm".
juce::var signEnvelope (const juce::String& payloadText, const SecretKey& key);

// What `package` builds a release package from.
struct PackageSource
{
    std::string slug;          // product slug; "tavorin" and "kvo-store" get their own manifests
    juce::File folder;         // the plugin folder: module, "plugin-meta.xml" and the other files
    juce::String arch;         // "armv7" or "aarch64"
    int level = 6;             // deflate level, 0 stores
};

// Writes the release package of source to zip; a folder the store would refuse throws.
void writePackage (const PackageSource& source, const SecretKey& key, const juce::File& zip);

// Splits file into `count` parts of nearly equal size, part i written where partFile(i) says;
// returns {"sha256": whole, "parts": [{"size", "sha256"}...]}.
juce::var writeSegments (const juce::File& file, int count, const std::function<juce::File (int)>& partFile);

// The unsigned manifest of a segmented package, FOLDER/package.manifest.json, for segments as
// writeSegments returns them; FOLDER is the service tree's api/SLUG folder.
void writePackageManifest (const juce::File& folder, const juce::String& arch, const juce::String& version,
                           const juce::var& segments);

// The signed library document FOLDER/current; FOLDER is the tree's v1/tavorin/library folder.
void writeLibraryDocument (const juce::File& folder, const juce::String& version, const juce::var& segments,
                           const SecretKey& key);

// Where part `index` lives: FOLDER/package-part/N, or FOLDER/L/NN.bin for library version L.
juce::File packagePart (const juce::File& folder, int index);
juce::File libraryPart (const juce::File& folder, const juce::String& version, int index);

// The "packages" and "library" members of a site description (see SitePackages.cpp); relative
// paths are taken from base.
void writeSitePackages (const juce::File& tree, const juce::File& base, const juce::var& description);

// What `library` makes a factory library archive from (Library.cpp).
struct LibrarySource
{
    int64_t romBytes = kvostore::tavorinRomBytes;   // "ROM-decoded.bin"
    int chunks = 16;             // "factory-chunks-count.txt" and FactoryChunks/0.json ..
    int banks = 0;               // expansion banks ExpansionROM/bank-NN.bin
    int64_t bankBytes = 0;       // bytes of each bank
    int level = 0;               // deflate level, 0 stores
    juce::String omit;           // a planned entry left out: the archive passes every check but is incomplete
    juce::String add;            // an extra entry of a few bytes, any name ("x/" is a folder entry)
    juce::String addEmpty;       // an extra entry of no bytes
};

// The options `library` takes and a site description's "make" object may hold.
extern const std::vector<std::string> libraryOptions;

// The source the options describe, with the build's ROM size, 16 chunks and no banks by default.
LibrarySource librarySource (const Options& options);

// Writes the library archive, large files streamed so memory stays flat; a planned entry the
// store would refuse throws.
void writeLibrary (const LibrarySource& source, const juce::File& zip);

int sign (const Arguments& arguments);
int package (const Arguments& arguments);
int segment (const Arguments& arguments);
int library (const Arguments& arguments);
} // namespace kvopublish
