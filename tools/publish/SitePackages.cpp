// The packages and segments of a site description, at the routes the store fetches them from:
//   "packages": {"product": slug, "folder": F [, "arch": A] [, "parts": N]}
//       a plugin's package at /api/<slug>/package, or with "parts" its six-part segments and
//       manifest for the large package; the store's at /v1/store/<A>/<V>.zip and the ROM
//       player's at /v1/tavorin/<A>/<V>.zip, V read from the folder's "plugin-meta.xml"
//   "library": {"file": ZIP, "version": L [, "parts": N]}
//       the ROM player's sample library in signed segments under /v1/tavorin/library/; in place
//       of "file", "make": {option: value, ...} makes the archive as the `library` verb does
//       with those options ({"rom-bytes": 4096, "omit": "va-harmonics.bin"}; {} for a whole one)
// Relative paths are taken from the description's folder; "key" names a secret key file.
#include "Packaging.h"

#include "client/StoreClient.h"
#include "install/NativeInstall.h"

#include <algorithm>
#include <stdexcept>

namespace kvopublish
{
namespace
{
juce::File described (const juce::File& base, const juce::var& path)
{
    if (path.toString().isEmpty())
        throw std::runtime_error ("a package or library entry needs its folder or file");
    return base.getChildFile (path.toString());
}

// The options of a "make" object, as `library` would take them from its command line.
Options madeWith (const juce::var& make)
{
    if (! make.isObject())
        throw std::runtime_error ("\"make\" is an object of library options");
    Options options;
    for (const auto& member : make.getDynamicObject()->getProperties())
    {
        const std::string name = member.name.toString().toStdString();
        if (std::find (libraryOptions.begin(), libraryOptions.end(), name) == libraryOptions.end())
            throw std::runtime_error ("not a library option: " + name);
        options.named[name] = member.value.toString().toStdString();
    }
    return options;
}

void placePackage (const juce::File& tree, const juce::File& base, const juce::var& entry, const SecretKey& key)
{
    PackageSource source;
    source.slug = entry["product"].toString().toStdString();
    source.folder = described (base, entry["folder"]);
    source.arch = entry.getProperty ("arch", kvostore::storeArch()).toString();
    const auto meta = juce::XmlDocument::parse (source.folder.getChildFile ("plugin-meta.xml"));
    const juce::String version = meta != nullptr ? meta->getStringAttribute ("version") : juce::String();

    juce::String route = "api/" + juce::String (source.slug) + "/package";
    if (source.slug == kvostore::nativeStore.slug)
        route = "v1/store/" + source.arch + "/" + version + ".zip";
    if (source.slug == kvostore::products[0].slug)
        route = "v1/tavorin/" + source.arch + "/" + version + ".zip";
    const juce::File zip = tree.getChildFile (route);
    writePackage (source, key, zip);
    if (! entry.hasProperty ("parts"))
        return;

    // Segmented: the parts and manifest beside the route replace the whole package.
    const juce::File folder = zip.getParentDirectory();
    const juce::var segments = writeSegments (zip, (int) entry["parts"], [&] (int i) { return packagePart (folder, i); });
    writePackageManifest (folder, source.arch, version, segments);
    zip.deleteFile();
}
} // namespace

void writeSitePackages (const juce::File& tree, const juce::File& base, const juce::var& description)
{
    const juce::var packages = description["packages"];
    const juce::var library = description["library"];
    if (packages.isVoid() && library.isVoid())
        return;
    Options options;
    if (description.hasProperty ("key"))
        options.named["key"] = described (base, description["key"]).getFullPathName().toStdString();
    const SecretKey key = publisherSecret (options);

    for (const auto& entry : packages.isArray() ? *packages.getArray() : juce::Array<juce::var> { packages })
        if (! entry.isVoid())
            placePackage (tree, base, entry, key);
    if (library.isVoid())
        return;
    const juce::File folder = tree.getChildFile ("v1/tavorin/library");
    const juce::String version = library["version"].toString();
    const juce::TemporaryFile made (".zip");
    if (library.hasProperty ("make"))
        writeLibrary (librarySource (madeWith (library["make"])), made.getFile());
    const juce::File archive = library.hasProperty ("make") ? made.getFile() : described (base, library["file"]);
    const juce::var segments = writeSegments (archive, (int) library.getProperty ("parts", 8),
                                              [&] (int i) { return libraryPart (folder, version, i); });
    writeLibraryDocument (folder, version, segments, key);
}
} // namespace kvopublish
