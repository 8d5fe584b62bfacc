// The maker's packaging verbs: signed envelopes, release packages and segments, written exactly
// as the store accepts them. The secret key comes from --key, or in test and demo builds from the
// throwaway pair the build made (KVO_PUBLISHER_SECRET).
#pragma once

#include "Publish.h"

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

int sign (const Arguments& arguments);
int package (const Arguments& arguments);
int segment (const Arguments& arguments);
} // namespace kvopublish
