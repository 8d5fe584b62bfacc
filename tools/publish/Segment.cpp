// segment: splits a large file into checksummed parts at the routes the store asks for them.
//   package: FOLDER/package-part/N and the unsigned manifest FOLDER/package.manifest.json, with
//            FOLDER the service tree's api/SLUG folder
//   library: FOLDER/L/NN.bin and the signed library document FOLDER/current, with FOLDER the
//            service tree's v1/tavorin/library folder
#include "Packaging.h"

#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "install/Packages.h"

#include <stdexcept>

namespace kvopublish
{
namespace
{
// Splits a file into consecutive parts, hashes each part and the whole, and records them in either
// a package manifest or a signed library document. segment validates the version first.
// writeSegments then streams the source through copyPart into the files that packagePart or
// libraryPart name. The {sha256, parts} object it returns goes unchanged to writePackageManifest
// or writeLibraryDocument, and both write through writeText, which creates the parent folder and
// replaces any earlier file. Only the library route signs, and it asks for the key after all parts
// are written.
void writeText (const juce::File& file, const juce::String& text)
{
    if (! file.getParentDirectory().createDirectory().wasOk() || ! file.replaceWithText (text, false, false, "\n"))
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
}

// Copies size bytes from in to the new file part.
void copyPart (juce::InputStream& in, int64_t size, const juce::File& part)
{
    // An earlier part is deleted first because FileOutputStream appends to an existing file, so a
    // rerun would otherwise grow the part past size bytes.
    if (! part.getParentDirectory().createDirectory().wasOk() || (part.exists() && ! part.deleteFile()))
        throw std::runtime_error ("cannot write " + part.getFullPathName().toStdString());
    juce::FileOutputStream out (part);
    // A count short of size, whether the source ended early or a write failed, throws instead of
    // leaving a short part.
    if (! out.openedOk() || out.writeFromInputStream (in, size) != size)
        throw std::runtime_error ("cannot write " + part.getFullPathName().toStdString());
    // The stream is flushed before the status check, so errors in buffered bytes are caught.
    out.flush();
    if (out.getStatus().failed())
        throw std::runtime_error ("cannot write " + part.getFullPathName().toStdString());
}
} // namespace

juce::var writeSegments (const juce::File& file, int count, const std::function<juce::File (int)>& partFile)
{
    const int64_t total = file.getSize();
    // A count below 1 or a file smaller than count throws, so every part holds at least one byte.
    // A non-numeric --parts reads as 0 and is refused here.
    if (count < 1 || total < count)
        throw std::runtime_error ("cannot split " + std::to_string (total) + " bytes into " + std::to_string (count) + " parts");
    // One stream is read straight through, and each copyPart continues where the previous part
    // stopped, so the parts concatenate back to the file.
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        throw std::runtime_error ("cannot read " + file.getFullPathName().toStdString());
    juce::Array<juce::var> parts;
    for (int i = 0; i < count; ++i)
    {
        // Sizes differ by at most one byte; the first parts take the remainder.
        const int64_t size = total / count + (i < total % count ? 1 : 0);
        // Example: 10 bytes in 3 parts gives 10/3 = 3 with remainder 1, so part 0 gets 4 bytes and
        // parts 1 and 2 get 3 each.
        copyPart (in, size, partFile (i));
        // Each part is hashed from disk after it is written, so the digest is of the stored bytes.
        parts.add (kvostore::object ({ { "size", (juce::int64) size }, { "sha256", kvostore::fileSha256 (partFile (i)) } }));
    }
    // The whole-file digest reads the source a second time, separately from the parts.
    return kvostore::object ({ { "sha256", kvostore::fileSha256 (file) }, { "parts", parts } });
}

void writePackageManifest (const juce::File& folder, const juce::String& arch, const juce::String& version,
                           const juce::var& segments)
{
    // The sha256 and parts from writeSegments are copied as they are, and this document carries no
    // signature.
    const juce::var document = kvostore::object ({
        { "schema", 1 },
        { "arch", arch },
        { "version", version },
        { "sha256", segments["sha256"] },
        { "parts", segments["parts"] },
    });
    writeText (folder.getChildFile ("package.manifest.json"), juce::JSON::toString (document, false) + "\n");
}

void writeLibraryDocument (const juce::File& folder, const juce::String& version, const juce::var& segments,
                           const SecretKey& key)
{
    const juce::var payload = kvostore::object ({
        { "schema", 1 },
        { "product", "KVO Tavorin" },
        { "purpose", "tavorin-install-library" },
        { "version", version },
        { "sha256", segments["sha256"] },
        { "parts", segments["parts"] },
    });
    // The payload is signed as one-line text, and the envelope is written over several lines with
    // a trailing newline.
    const juce::var envelope = signEnvelope (juce::JSON::toString (payload, true), key);
    writeText (folder.getChildFile ("current"), juce::JSON::toString (envelope, false) + "\n");
}

juce::File packagePart (const juce::File& folder, int index)
{
    // Example: index 3 gives FOLDER/package-part/3, with no zero padding.
    return folder.getChildFile ("package-part/" + juce::String (index));
}

juce::File libraryPart (const juce::File& folder, const juce::String& version, int index)
{
    // Example: version 12 and index 3 give FOLDER/12/03.bin; indexes of 100 and above get three
    // digits.
    return folder.getChildFile (version + "/" + juce::String (index).paddedLeft ('0', 2) + ".bin");
}

int segment (const Arguments& arguments)
{
    const Options options = parseOptions (arguments, { "key", "arch", "parts", "version" });
    if (options.words.size() != 3 || (options.words[0] != "package" && options.words[0] != "library"))
        throw std::runtime_error ("usage: segment [--parts N] --version V [--arch A] package FILE FOLDER | "
                                  "segment [--parts N] --version L [--key SECRET-FILE] library FILE FOLDER");
    const bool library = options.words[0] == "library";
    const juce::File source = fileArgument (options.words[1]);
    const juce::File folder = fileArgument (options.words[2]);
    const juce::String version = option (options, "version", "");
    // The defaults are 8 parts for a library and 6 for a package.
    const int count = juce::String (option (options, "parts", library ? "8" : "6")).getIntValue();
    if (! source.existsAsFile())
        throw std::runtime_error ("no file " + options.words[1]);

    if (! library)
    {
        // The version is checked before any part is written, so a bad --version leaves the folder
        // untouched.
        if (! kvostore::validVersion (version))
            throw std::runtime_error ("a package manifest needs --version, three numbers of 1 to 6 digits");
        const juce::var segments = writeSegments (source, count, [&] (int i) { return packagePart (folder, i); });
        writePackageManifest (folder, option (options, "arch", kvostore::storeArch().toStdString()), version, segments);
        return 0;
    }
    // Example: "7" and "12345678" pass, while "07", "123456789" and "1.2" are refused.
    if (version.isEmpty() || version.length() > 8 || version.startsWith ("0") || ! version.containsOnly ("0123456789"))
        throw std::runtime_error ("a library needs --version, 1 to 8 digits without a leading 0");
    const juce::var segments = writeSegments (source, count, [&] (int i) { return libraryPart (folder, version, i); });
    // publisherSecret is called only after the parts are written. A build with no throwaway key
    // and no --key throws at this step.
    writeLibraryDocument (folder, version, segments, publisherSecret (options));
    return 0;
}
} // namespace kvopublish
