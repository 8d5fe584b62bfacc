// Fixtures for signed documents and release packages, made at test time: kvo-publish for what
// the maker ships, and a small stored-entry zip writer for shapes the publisher refuses to make.
#pragma once

#include "install/Packages.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "tests/DriveTree.h"
#include "tests/Tools.h"
#include "tests/install/drives_helpers.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

// Builds with an explicit publisher key and no secret file cannot sign fixtures; kvo-publish
// then says so in every test that needs a signature.
#ifndef KVO_PUBLISHER_SECRET
#define KVO_PUBLISHER_SECRET ""
#endif

namespace kvotest
{
// kvo-publish with arguments; the exit code and everything it printed.
inline ToolRun publish (const juce::StringArray& arguments)
{
    juce::StringArray command = builtProgram ("kvo-publish");
    command.addArray (arguments);
    return runTool (command);
}

// Why kvo-publish refused: the reason on its one line "kvo-publish VERB: reason", which it prints
// with status 1. Any other end (a success, a crash, a sanitizer's report) is returned as it
// happened, so that it never reads as a refusal.
inline std::string refusal (const ToolRun& run)
{
    const juce::String line = run.output.trimEnd();
    const juce::String reason = line.fromFirstOccurrenceOf (": ", false, false);
    if (run.exitCode == 1 && line.startsWith ("kvo-publish ") && reason.isNotEmpty() && ! line.containsAnyOf ("\r\n"))
        return reason.toStdString();
    return "no refusal (status " + std::to_string (run.exitCode) + "): " + run.output.toStdString();
}

// The envelope kvo-publish signs for exactly this payload text.
inline juce::var signedEnvelope (const juce::String& payloadText, const juce::StringArray& options = {})
{
    TempFolder temp;
    temp["payload.json"].replaceWithText (payloadText);
    juce::StringArray arguments { "sign" };
    arguments.addArray (options);
    arguments.addArray ({ temp["payload.json"].getFullPathName(), temp["envelope.json"].getFullPathName() });
    const ToolRun run = publish (arguments);
    EXPECT_EQ (run.exitCode, 0) << run.output;
    return juce::JSON::parse (temp["envelope.json"].loadFileAsString());
}

// The first 64 bytes of an ELF file: class 1 or 2, little-endian, the given type and machine.
inline std::string elfHeader (int elfClass, int type, int machine)
{
    std::string header (64, '\0');
    header.replace (0, 4, "\x7f" "ELF");
    header[4] = (char) elfClass;
    header[5] = 1;
    header[6] = 1;
    header[16] = (char) type;
    header[18] = (char) machine;
    return header;
}

inline const std::string armModule = elfHeader (1, 3, 40);

// One entry of a hand-made archive, stored uncompressed.
struct ZipItem
{
    std::string name;             // entry name as stored
    std::string data;             // entry bytes
    bool link = false;            // marked as a symbolic link
    int64_t declared = -1;        // declared uncompressed size; -1 for the real one
};

inline void put16 (std::string& out, unsigned value)
{
    out += (char) (value & 0xff);
    out += (char) ((value >> 8) & 0xff);
}

inline void put32 (std::string& out, uint32_t value)
{
    put16 (out, value & 0xffff);
    put16 (out, value >> 16);
}

// The fields local and central headers share: version, flags, stored method, no time, the
// checksum, both sizes and the name's length.
inline void putFields (std::string& out, uint32_t crc, uint32_t size, uint32_t declared, const std::string& name)
{
    for (unsigned v : { 10u, 0u, 0u, 0u, 0u })
        put16 (out, v);
    put32 (out, crc);
    put32 (out, size);
    put32 (out, declared);
    put16 (out, (unsigned) name.size());
}

// A zip archive of stored entries, each header written by hand so any name or size can appear.
inline void writeZip (const juce::File& file, const std::vector<ZipItem>& items)
{
    std::string body;
    std::string directory;
    for (const auto& item : items)
    {
        const uint32_t crc = (uint32_t) crc32 (0, (const Bytef*) item.data.data(), (uInt) item.data.size());
        const uint32_t size = (uint32_t) item.data.size();
        const uint32_t declared = item.declared < 0 ? size : (uint32_t) item.declared;
        const uint32_t offset = (uint32_t) body.size();
        put32 (body, 0x04034b50);
        putFields (body, crc, size, declared, item.name);
        put16 (body, 0);
        body += item.name + item.data;

        put32 (directory, 0x02014b50);
        put16 (directory, item.link ? 0x0314 : 0x0014);
        putFields (directory, crc, size, declared, item.name);
        for (unsigned v : { 0u, 0u, 0u, 0u })
            put16 (directory, v);
        put32 (directory, item.link ? 0xA1FF0000u : 0u);
        put32 (directory, offset);
        directory += item.name;
    }
    std::string end;
    put32 (end, 0x06054b50);
    put16 (end, 0);
    put16 (end, 0);
    put16 (end, (unsigned) items.size());
    put16 (end, (unsigned) items.size());
    put32 (end, (uint32_t) directory.size());
    put32 (end, (uint32_t) body.size());
    put16 (end, 0);
    const std::string whole = body + directory + end;
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithData (whole.data(), whole.size()));
}

// SHA-256 of bytes as coreutils computes it: expectations never come from the hash under test.
inline juce::String sha256 (const std::string& data)
{
    TempFolder temp;
    temp["data"].replaceWithData (data.data(), data.size());
    // JUCE deletes a file replaced with no bytes.
    temp["data"].create();
    const ToolRun run = runTool ({ "sha256sum", temp["data"].getFullPathName() });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    return run.output.substring (0, 64);
}

// What "sha256sum -c" says of a checksum list run in folder, as the transaction scripts check
// it; empty when every line holds.
inline std::string sha256sumRefuses (const juce::File& folder, const juce::StringArray& lines)
{
    TempFolder temp;
    temp["list"].replaceWithText (lines.joinIntoString ("\n") + "\n", false, false, "\n");
    const ToolRun run = runTool ({ "sh", "-c", "cd \"$1\" && sha256sum -c --quiet \"$2\"", "sh", folder.getFullPathName(),
                                   temp["list"].getFullPathName() });
    return run.exitCode == 0 ? std::string() : run.output.toStdString() + " (status " + std::to_string (run.exitCode) + ")";
}
} // namespace kvotest
