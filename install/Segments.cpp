// Package download: whole in one transfer, or for the large package as checksummed segments
// reassembled on the target drive. The segment checksums only make the download robust (a bad
// part is fetched again on its own); trust still comes from the signed manifest in the package.
#include "Packages.h"
#include "NativeInstall.h"
#include "../client/StoreClient.h"

namespace kvostore
{
namespace
{
// Appends exactly size bytes of segment to out; false when fewer arrive or a write fails.
bool appendSegment (const juce::File& segment, int64_t size, juce::OutputStream& out)
{
    juce::FileInputStream in (segment);
    if (in.failedToOpen())
        return false;
    char buffer[16384];
    int64_t copied = 0;
    while (copied < size)
    {
        const int count = in.read (buffer, (int) juce::jmin ((int64_t) sizeof (buffer), size - copied));
        if (count <= 0 || ! out.write (buffer, (size_t) count))
            return false;
        copied += count;
    }
    return true;
}

// Fetches part index into segment, up to three attempts; the last attempt's error propagates.
void fetchSegment (int index, int count, const juce::var& part, const juce::File& segment,
                   const std::atomic<bool>& cancel, const StatusText& status, const FetchPart& fetchPart)
{
    const int64_t size = jsonInteger (part.getProperty ("size", {}));
    const juce::String hash = part.getProperty ("sha256", {}).toString();
    for (int attempt = 1;; ++attempt)
    {
        require (! cancel.load(), "Download cancelled");
        try
        {
            status ("Downloading part " + juce::String (index + 1) + " of " + juce::String (count));
            fetchPart (index, segment, size);
            require (segment.getSize() == size && fileSha256 (segment) == hash, "Incomplete release segment");
            return;
        }
        catch (...)
        {
            // A cancelled transfer ends the download with its own message, never another attempt.
            if (attempt == 3 || cancel.load())
                throw;
        }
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

    bool flushed = false;
    {
        juce::FileOutputStream out (zip, 16384);
        require (out.openedOk() && out.setPosition (0) && out.truncate().wasOk(), "Cannot create package");
        const juce::File segment = stage.getChildFile ("segment.bin");
        for (int i = 0; i < parts.size(); ++i)
        {
            fetchSegment (i, parts.size(), parts[i], segment, cancel, status, fetchPart);
            require (appendSegment (segment, jsonInteger (parts[i].getProperty ("size", {})), out),
                     "Cannot assemble package");
            segment.deleteFile();
        }
        out.flush();
        flushed = out.getStatus().wasOk();
    }
    require (flushed && fileSha256 (zip) == packageHash, "Package checksum mismatch");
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
