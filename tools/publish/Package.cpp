// package: a release package from a plugin folder. The folder holds the module, its
// "plugin-meta.xml" and every other file the install should carry; the package adds the signed
// manifest the store checks for the product: "tavorin-integrity.json" for the ROM player,
// "kvo-release.json" for every other plugin and the store. A folder the store would refuse is
// refused here with the reason.
#include "Packaging.h"

#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "install/Packages.h"

#include <stdexcept>

namespace kvopublish
{
namespace
{
// Builds a signed release zip from a plugin folder, and refuses any folder the store would refuse.
// writePackage runs the steps in order: productOf resolves the slug, and manifestOf picks the
// manifest entry name, the purpose, and the uid and module the store expects. releaseIdentity
// checks plugin-meta.xml and the module, packagedFiles lists and vets every file, and
// checkRequired checks the per-product files. payloadOf then hashes the files into the payload
// that signEnvelope signs. Every check throws std::runtime_error with its reason before the zip is
// touched, and the envelope becomes the zip's first entry, followed by the files in sorted order.
struct Manifest
{
    juce::String entry;     // archive entry name
    juce::String purpose;   // signed document purpose
    juce::String product;   // "product" of the payload
    juce::String uid;       // the uid the store expects
    juce::String module;    // the module name the store expects, empty when any
};

// The native store's slug is matched first. Any other slug must name a product with a non-null
// directory, because releaseIdentity builds the module path from it; otherwise this throws.
const kvostore::Product& productOf (const std::string& slug)
{
    if (slug == kvostore::nativeStore.slug)
        return kvostore::nativeStore;
    for (const auto& product : kvostore::products)
        if (slug == product.slug && product.directory != nullptr)
            return product;
    throw std::runtime_error ("no deliverable product " + slug);
}

// The ROM player and the store get a fixed uid and module name. Every other product takes its uid
// from the product table and leaves module empty, so any module name is accepted.
Manifest manifestOf (const kvostore::Product& product)
{
    if (juce::String (product.slug) == "tavorin")
        return { "tavorin-integrity.json", "player-integrity", "KVO Tavorin", "51575456", "kvo_tavorin.so" };
    if (juce::String (product.slug) == kvostore::nativeStore.slug)
        return { "kvo-release.json", "mpc-install-release", product.slug, "51575354", "kvo_store.so" };
    return { "kvo-release.json", "mpc-install-release", product.slug, product.uid, {} };
}

// Every validation in this file goes through here, so each refusal becomes a std::runtime_error
// carrying its message.
void check (bool condition, const juce::String& message)
{
    if (! condition)
        throw std::runtime_error (message.toStdString());
}

// Every regular file below folder by relative name, sorted; links and unsafe names throw.
juce::StringArray packagedFiles (const juce::File& folder, const Manifest& manifest)
{
    juce::StringArray names;
    // Holds lowercased copies of the accepted names, so two files differing only in case, such as
    // "A.txt" and "a.txt", are refused.
    juce::StringArray folded;
    // Links are not followed, so a linked folder's contents are never listed. The link itself is
    // still visited and throws below.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        const juce::File file = entry.getFile();
        const juce::String name = file.getRelativePathFrom (folder);
        // This is checked before the directory skip, so a link to a folder is refused rather than
        // silently left out.
        check (! file.isSymbolicLink(), "symbolic links cannot be packaged: " + name);
        if (entry.isDirectory())
            continue;
        check (kvostore::safeEntry (name), "not a name the store accepts: " + name);
        // The manifest entry name is reserved because writePackage adds that entry itself. A
        // folder file with the same name would put two entries of one name in the zip.
        check (name != manifest.entry && name != ".kvo-managed", "the folder may not hold " + name);
        check (! folded.contains (name.toLowerCase()), "names differ only in case: " + name);
        names.add (name);
        folded.add (name.toLowerCase());
    }
    // A case-sensitive sort makes the payload's file list and the zip's entry order independent of
    // directory iteration order.
    names.sort (false);
    return names;
}

// The module and identity "plugin-meta.xml" gives, checked as the store will check them.
juce::var releaseIdentity (const PackageSource& source, const kvostore::Product& product, const Manifest& manifest)
{
    auto meta = juce::XmlDocument::parse (source.folder.getChildFile ("plugin-meta.xml"));
    check (meta != nullptr && meta->hasTagName ("PLUGIN"), "no PLUGIN element in plugin-meta.xml of " + source.folder.getFullPathName());
    // The uid is lowercased, so a uid written in capitals in the XML is compared in the same case
    // as manifest.uid.
    const juce::String uid = meta->getStringAttribute ("uid").toLowerCase();
    const juce::String version = meta->getStringAttribute ("version");
    const juce::String file = meta->getStringAttribute ("file");
    // Example: with product directory D, file must be "%payload-path%/D/<module>.so", and module
    // is the text after the last slash.
    const juce::String prefix = "%payload-path%/" + juce::String (product.directory) + "/";
    const juce::String module = file.fromLastOccurrenceOf ("/", false, false);

    check (kvostore::hexString (uid, 8), "plugin-meta.xml names uid \"" + uid + "\": a uid is 8 hexadecimal digits");
    check (uid == manifest.uid, "plugin-meta.xml names uid " + uid + ", the product's is " + manifest.uid);
    check (kvostore::validVersion (version), "plugin-meta.xml names version \"" + version + "\": three numbers of 1 to 6 digits");
    // Only the store may instead keep its module under the legacy store directory. The module name
    // is still taken from after the last slash.
    const bool legacy = manifest.module == "kvo_store.so"
                        && file == "%payload-path%/" + juce::String (kvostore::legacyStoreDirectory) + "/" + module;
    check ((file == prefix + module || legacy) && kvostore::safeEntry (module) && module.endsWith (".so"),
           "plugin-meta.xml's file must be " + prefix + "<module>.so, not " + file);
    check (manifest.module.isEmpty() || module == manifest.module, "the module must be named " + manifest.module);
    // The module must sit directly in the folder root, under the name the meta file gives.
    const juce::File binary = source.folder.getChildFile (module);
    check (binary.existsAsFile(), "the module " + module + " is missing from " + source.folder.getFullPathName());
    check (kvostore::moduleFitsArch (binary, source.arch), module + " is not an ELF shared object for " + source.arch);
    // payloadOf copies these three members into the signed payload.
    return kvostore::object ({ { "uid", uid }, { "version", version }, { "binary", module } });
}

// The files the store requires beside the module for the ROM player and the store itself.
void checkRequired (const kvostore::Product& product, const juce::StringArray& names)
{
    const juce::String slug = product.slug;
    juce::StringArray required;
    if (slug == "tavorin")
        required = { "plugin.json", "version.xml", "Plugin Skins/TUI.json" };
    if (slug == kvostore::nativeStore.slug)
        required = { "plugin.json", "apply-store-release.sh", "Plugin Skins/TUI.json" };
    // Only the ROM player and the store have required files. For any other slug the list stays
    // empty and nothing is checked.
    for (const auto& name : required)
        check (names.contains (name), "the " + slug + " package needs " + name);
}

juce::var payloadOf (const PackageSource& source, const Manifest& manifest, const juce::var& identity,
                     const juce::StringArray& names)
{
    // Maps each packaged relative name to its file's SHA-256. The manifest entry is not among the
    // names, so it never hashes itself.
    juce::var files = kvostore::object ({});
    for (const auto& name : names)
        files.getDynamicObject()->setProperty (name, kvostore::fileSha256 (source.folder.getChildFile (name)));
    return kvostore::object ({
        { "schema", 1 },
        { "product", manifest.product },
        { "purpose", manifest.purpose },
        { "uid", identity["uid"] },
        { "version", identity["version"] },
        { "binary", identity["binary"] },
        { "arch", source.arch },
        { "files", files },
    });
}
} // namespace

void writePackage (const PackageSource& source, const SecretKey& key, const juce::File& zip)
{
    const kvostore::Product& product = productOf (source.slug);
    const Manifest manifest = manifestOf (product);
    // The folder is checked after the slug lookup, so an unknown slug is reported before a missing
    // folder.
    check (source.folder.isDirectory(), "no plugin folder " + source.folder.getFullPathName());
    // The identity is read before the file list, so a bad plugin-meta.xml or module is reported
    // before any problem with the other files.
    const juce::var identity = releaseIdentity (source, product, manifest);
    const juce::StringArray names = packagedFiles (source.folder, manifest);
    checkRequired (product, names);

    // The payload is serialised on one line, and this exact text is what gets signed. The envelope
    // carries it in signed_payload beside a parsed copy.
    const juce::String payloadText = juce::JSON::toString (payloadOf (source, manifest, identity, names), true);
    const juce::String envelopeText = juce::JSON::toString (signEnvelope (payloadText, key), false);

    juce::ZipFile::Builder builder;
    // The stream keeps its own copy of the bytes (last argument true), and the builder takes
    // ownership of the stream.
    builder.addEntry (new juce::MemoryInputStream (envelopeText.toRawUTF8(), envelopeText.getNumBytesAsUTF8(), true),
                      source.level, manifest.entry, juce::Time::getCurrentTime());
    for (const auto& name : names)
        builder.addFile (source.folder.getChildFile (name), source.level, name);

    zip.getParentDirectory().createDirectory();
    // The old zip is deleted first because FileOutputStream appends to an existing file, which
    // would leave the old bytes ahead of the new archive.
    zip.deleteFile();
    juce::FileOutputStream out (zip);
    check (out.openedOk() && builder.writeToStream (out, nullptr), "cannot write " + zip.getFullPathName());
    // The stream is flushed before the status check, so a failure writing buffered bytes is still
    // caught.
    out.flush();
    check (out.getStatus().wasOk(), "cannot write " + zip.getFullPathName());
}

int package (const Arguments& arguments)
{
    const Options options = parseOptions (arguments, { "key", "arch", "level" });
    if (options.words.size() != 3)
        throw std::runtime_error ("usage: package [--key SECRET-FILE] [--arch A] [--level 0-9] SLUG FOLDER OUT.zip");
    PackageSource source;
    source.slug = options.words[0];
    source.folder = fileArgument (options.words[1]);
    source.arch = option (options, "arch", kvostore::storeArch().toStdString());
    // A non-numeric --level reads as 0, which stores entries uncompressed.
    source.level = juce::String (option (options, "level", "6")).getIntValue();
    // The arch is checked before anything is read, so releaseIdentity's module check only ever
    // sees these two values.
    check (source.arch == "armv7" || source.arch == "aarch64", "the architecture is armv7 or aarch64, not " + source.arch);
    writePackage (source, publisherSecret (options), fileArgument (options.words[2]));
    return 0;
}
} // namespace kvopublish
