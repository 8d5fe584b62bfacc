// Package download: whole in one transfer, or for the large package as checksummed segments
// reassembled on the target drive. The segment checksums only make the download robust (a bad
// part is fetched again on its own); trust still comes from the signed manifest in the package.
// Each fetched segment is read once: that read checks it, extends the package's hash and appends.
#include "Packages.h"
#include "NativeInstall.h"
#include "../client/StoreClient.h"

namespace kvostore
{
namespace
{
// Bytes read from a segment per step: large reads keep the page-cache copy the only cost.
constexpr int copyChunk = 1 << 20;

// How one pass over a fetched segment ended.
enum class Appended
{
    whole,      // the segment was right and now ends the package
    bad,        // wrong size or checksum: the package is back as it was, the part may be fetched again
    failed      // the package could not be written or put back
};

// Where the package stands before a part: its length and its running hash.
struct PackageEnd
{
    int64_t length = 0;   // bytes of the package so far
    Sha256 hash;          // SHA-256 of those bytes
};

// Checks segment against its size and checksum while appending it to the package: one read of
// the segment feeds its own hash, the package's running hash and the write. A bad segment is cut
// off again, so the next attempt appends from the same place.
Appended appendChecked (const juce::File& segment, int64_t size, const juce::String& expected,
                        juce::FileOutputStream& out, PackageEnd& package, juce::HeapBlock<char>& buffer)
{
    juce::FileInputStream in (segment);
    if (in.failedToOpen() || in.getTotalLength() != size)
        return Appended::bad;
    const PackageEnd before = package;
    Sha256 own;
    sha256Start (own);
    for (int64_t copied = 0; copied < size;)
    {
        const int count = in.read (buffer.get(), (int) juce::jmin ((int64_t) copyChunk, size - copied));
        if (count <= 0)
            break;
        if (! out.write (buffer.get(), (size_t) count))
            return Appended::failed;
        sha256Add (own, buffer.get(), (size_t) count);
        sha256Add (package.hash, buffer.get(), (size_t) count);
        copied += count;
    }
    if (out.getPosition() == before.length + size && sha256Hex (own) == expected)
    {
        package.length += size;
        return Appended::whole;
    }
    package = before;
    const bool restored = out.setPosition (before.length) && out.truncate().wasOk();
    return restored ? Appended::bad : Appended::failed;
}

// Fetches part index into segment and appends it to the package, up to three attempts; the last
// attempt's error propagates. A package that cannot be written is never retried.
void fetchAndAppend (int index, int count, const juce::var& part, const juce::File& segment, juce::FileOutputStream& out,
                     PackageEnd& package, const std::atomic<bool>& cancel, const StatusText& status,
                     const FetchPart& fetchPart, juce::HeapBlock<char>& buffer)
{
    const int64_t size = jsonInteger (part.getProperty ("size", {}));
    const juce::String hash = part.getProperty ("sha256", {}).toString();
    for (int attempt = 1;; ++attempt)
    {
        require (! cancel.load(), "Download cancelled");
        Appended appended = Appended::bad;
        try
        {
            status ("Downloading part " + juce::String (index + 1) + " of " + juce::String (count));
            fetchPart (index, segment, size);
            appended = appendChecked (segment, size, hash, out, package, buffer);
            require (appended != Appended::bad, "Incomplete release segment");
        }
        catch (...)
        {
            // A cancelled transfer ends the download with its own message, never another attempt.
            if (attempt == 3 || cancel.load())
                throw;
            continue;
        }
        require (appended == Appended::whole, "Cannot assemble package");
        segment.deleteFile();
        return;
    }
}
} // namespace

void assembleSegments (const juce::var& manifest, const juce::File& zip, const juce::File& stage, int maxParts,
                       int64_t partLimit, const std::atomic<bool>& cancel, const StatusText& status,
                       const FetchPart& fetchPart)
{
    const juce::var parts = manifest.getProperty ("parts", {});
    const juce::String packageHash = manifest.getProperty ("sha256", {}).toString();
    require (parts.isArray() && parts.size() >= 1 && parts.size() <= maxParts && hexString (packageHash, 64),
             "Invalid package manifest");

    int64_t total = 0;
    int64_t largest = 0;
    for (const auto& part : *parts.getArray())
    {
        const int64_t size = jsonInteger (part.getProperty ("size", {}));
        require (size >= 1 && size <= partLimit && total + size <= packageLimit
                     && hexString (part.getProperty ("sha256", {}).toString(), 64),
                 "Invalid package segment");
        total += size;
        largest = juce::jmax (largest, size);
    }
    // The volume holds the growing package and one segment at a time.
    require (stage.getBytesFreeOnVolume() > total + largest + spaceMargin, "Not enough space to download");

    // The package is hashed as it is assembled, from the same bytes that are written: the final
    // proof needs no further read of the whole file.
    PackageEnd package;
    sha256Start (package.hash);
    bool flushed = false;
    {
        juce::FileOutputStream out (zip, 16384);
        require (out.openedOk() && out.setPosition (0) && out.truncate().wasOk(), "Cannot create package");
        const juce::File segment = stage.getChildFile ("segment.bin");
        juce::HeapBlock<char> buffer (copyChunk);
        for (int i = 0; i < parts.size(); ++i)
            fetchAndAppend (i, parts.size(), parts[i], segment, out, package, cancel, status, fetchPart, buffer);
        out.flush();
        flushed = out.getStatus().wasOk() && out.getPosition() == total;
    }
    require (flushed && zip.getSize() == total && sha256Hex (package.hash) == packageHash, "Package checksum mismatch");
}

void fetchPackage (const Product& product, const juce::var& order, const juce::File& zip, const juce::File& stage,
                   const std::atomic<bool>& cancel, const StatusText& status)
{
    const juce::String route = "/api/" + juce::String (product.slug) + "/package";
    if (juce::String (product.slug) != "pell")
    {
        download (deliveryOrigin, route, order, zip, (uint64_t) packageLimit, cancel);
        return;
    }

    juce::var manifestOrder = order.clone();
    manifestOrder.getDynamicObject()->setProperty ("manifest", true);
    const juce::var manifest = request (deliveryOrigin, route, manifestOrder, &cancel);
    const juce::var parts = manifest.getProperty ("parts", {});
    const juce::String version = manifest.getProperty ("version", {}).toString();
    require (jsonInteger (manifest.getProperty ("schema", {})) == 1
                 && manifest.getProperty ("arch", {}).toString() == order.getProperty ("arch", {}).toString()
                 && validVersion (version) && parts.isArray() && parts.size() == packagePartCount,
             "Invalid package manifest");

    // Every part is asked for the version the manifest named, so a new release midway fails cleanly.
    juce::var partOrder = order.clone();
    partOrder.getDynamicObject()->removeProperty ("manifest");
    partOrder.getDynamicObject()->setProperty ("version", version);
    assembleSegments (manifest, zip, stage, packagePartCount, packagePartLimit, cancel, status,
                      [&] (int index, const juce::File& segment, int64_t size)
                      { download (deliveryOrigin, route + "-part/" + juce::String (index), partOrder, segment,
                                  (uint64_t) size, cancel); });
}
} // namespace kvostore
