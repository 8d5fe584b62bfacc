// The ROM player's downloads: its release archive, and its factory library in signed segments.
// The library document is signed; its segment list and the whole archive's digest make the
// download robust and tie every byte to the signature. The archive is checked entry by entry
// against the library's name rules before anything is written, extracted beside the player in
// the stage, proven complete and only then marked, so a torn or forged library never carries
// the mark that makes it a library.
#include "SampleLibrary.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace kvostore
{
namespace
{
// "1" to "99999999": digits only, no leading zero.
bool validLibraryVersion (const juce::String& version)
{
    return version.isNotEmpty() && version.length() <= 8 && ! version.startsWithChar ('0')
           && version.containsOnly ("0123456789");
}

// Segment 7 is "07": at least two digits.
juce::String segmentRoute (const juce::String& version, int index)
{
    return "/v1/tavorin/library/" + version + "/" + juce::String (index).paddedLeft ('0', 2) + ".bin";
}

// Every entry may be read, is no link, carries an allowed name of at least one byte, and no two
// names differ only in case (they would land on one file of an exFAT drive); the sum stays within
// the library's limit. Returns the sum of the declared sizes.
int64_t checkLibraryEntries (juce::ZipFile& zip)
{
    int64_t total = 0;
    std::unordered_set<std::string> folded;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        const bool readable = entry != nullptr && ! entry->isSymbolicLink && allowedLibraryFile (entry->filename);
        require (readable && entry->uncompressedSize >= 1, "Unsafe Tavorin library file");
        total += entry->uncompressedSize;
        require (total <= libraryBytesLimit, "Unsafe Tavorin library file");
        require (folded.insert (entry->filename.toLowerCase().toStdString()).second, "Unsafe Tavorin library file");
    }
    return total;
}

// Byte size and name of every file a checksum list names, in its order. The transaction checks
// the staged library by these sizes and names: its content was proven here as it was written.
juce::String librarySizes (const juce::File& library, const juce::StringArray& checksums)
{
    juce::String sizes;
    for (const auto& line : checksums)
    {
        const juce::String name = line.fromFirstOccurrenceOf ("  ", false, false);
        sizes << juce::String (childFile (library, name).getSize()) << "  " << name << "\n";
    }
    return sizes;
}
} // namespace

void downloadTavorinPlayer (const juce::String& arch, const juce::String& version, const juce::File& archive,
                            const std::atomic<bool>& cancel)
{
    download (tavorinUpdatesOrigin, "/v1/tavorin/" + arch + "/" + version + ".zip", {}, archive,
              static_cast<uint64_t> (playerPackageLimit), cancel);
}

juce::StringArray extractTavorinLibrary (const juce::File& archive, const juce::File& library,
                                         const std::atomic<bool>& cancel)
{
    const ZipShape shape = checkZipShape (archive, libraryEntryLimit);
    require (shape != ZipShape::malformed, "Invalid Tavorin library ZIP");
    require (shape == ZipShape::sound, "Unsafe Tavorin library file");
    juce::ZipFile zip (archive);
    require (zip.getNumEntries() >= 1 && zip.getNumEntries() <= libraryEntryLimit, "Invalid Tavorin library ZIP");
    const int64_t total = checkLibraryEntries (zip);
    require (total + libraryMargin < library.getBytesFreeOnVolume(), "Not enough room for the Tavorin library");

    juce::StringArray checksums;
    juce::HeapBlock<char> buffer (entryCopyChunk);
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        require (! cancel.load(), "Library download cancelled");
        const juce::String name = zip.getEntry (i)->filename;
        const juce::File file = childFile (library, name);
        require (file.getParentDirectory().createDirectory().wasOk(), "Cannot create Tavorin library folder");
        // The archive's digest is signed, so the inflated bytes are the publisher's: they are
        // hashed as they are written rather than read back a second time.
        Sha256 hash;
        sha256Start (hash);
        const EntryCopy copied = copyEntry (zip, i, file, buffer, &hash, false, cancel);
        require (copied != EntryCopy::cancelled, "Library download cancelled");
        require (copied != EntryCopy::incomplete, "Incomplete Tavorin library file");
        require (copied != EntryCopy::unsaved, "Cannot save Tavorin library file");
        checksums.add (checksumLine (sha256Hex (hash), name));
    }
    // One sync for the whole library, here where time is free: the transaction's own sync before
    // it commits then has nothing left to write, and the store's wait for its result stays short.
    require (syncVolume (library, cancel), "Cannot save Tavorin library file");
    require (libraryComplete (library), "Tavorin factory library is incomplete");
    // Hashed on the way in, the bytes are the publisher's; read back from the medium, they are what
    // the card kept. A fake-capacity or failing card is caught here, before the library is marked.
    for (const auto& line : checksums)
    {
        const juce::File file = childFile (library, line.fromFirstOccurrenceOf ("  ", false, false));
        const juce::String hash = fileSha256 (file, ReadFrom::medium, &cancel);
        require (! cancel.load(), "Library download cancelled");
        require (hash == line.upToFirstOccurrenceOf ("  ", false, false), "Tavorin library did not verify on the drive");
    }
    return checksums;
}

void stageTavorinLibrary (const juce::File& stage, const std::atomic<bool>& cancel,
                          const std::function<void (const juce::String&)>& status)
{
    const juce::var document = request (tavorinUpdatesOrigin, "/v1/tavorin/library/current", {}, &cancel);
    const juce::var payload = verifySigned (document, "KVO Tavorin", "tavorin-install-library", installedDocumentLimit);
    const juce::String version = payload["version"].toString();
    require (validLibraryVersion (version), "Invalid library version");

    const juce::File archive = stage.getChildFile ("library.zip");
    assembleSegments (payload, archive, stage, libraryPartCount, libraryPartLimit, cancel, status,
                      [&] (int index, const juce::File& segment, int64_t size)
                      { download (tavorinUpdatesOrigin, segmentRoute (version, index), {}, segment, static_cast<uint64_t> (size), cancel); });

    status ("Verifying Tavorin library");
    const juce::File library = stage.getChildFile ("library");
    require (library.createDirectory().wasOk(), "Cannot create staged Tavorin library");
    juce::StringArray checksums = extractTavorinLibrary (archive, library, cancel);

    // The mark goes last: a library folder without it is never taken for a whole one.
    const juce::File mark = library.getChildFile (tavorinLibraryMarker);
    require (writeText (mark, "KVO Tavorin library " + version + "\n"), "Cannot mark staged Tavorin library");
    checksums.add (checksumLine (fileSha256 (mark), tavorinLibraryMarker));
    const bool listed = writeText (stage.getChildFile ("library-checksums"), checksums.joinIntoString ("\n") + "\n")
                        && writeText (stage.getChildFile ("library-sizes"), librarySizes (library, checksums));
    require (listed, "Cannot save library verification list");
    archive.deleteFile();
}
} // namespace kvostore
