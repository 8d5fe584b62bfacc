// Segmented packages: the manifest rules against a local part source, then the whole path
// through the reference service on the simulated MPC, with faults on single part routes.
#include "verify_fixtures.h"
#include "../client/Sandbox.h"

#include <cstdlib>
#include <thread>

using kvotest::TempFolder;

namespace
{
// Pell's package is segmented and velbo's is whole, as WholeAndSegmentedPackages shows through the
// routes each one requests.
const kvostore::Product& pell = kvostore::products[3];
const kvostore::Product& velbo = kvostore::products[1];

// The same size and seed always give the same bytes. The checksums computed in sixParts therefore
// match what the fetch callbacks deliver. Zero bytes are kept, since std::string holds them.
std::string randomText (int size, int seed)
{
    std::string bytes ((size_t) size, '\0');
    juce::Random random (seed);
    random.fillBitsRandomly (bytes.data(), bytes.size());
    return bytes;
}

// Six parts of a package and their manifest, as kvo-publish segment writes them.
struct Parts
{
    // The part contents in order. Concatenated, they form the package whose checksum the manifest
    // carries.
    std::vector<std::string> data;
    juce::var manifest;
};

// Part i is 1000+i bytes from seed i, so the parts run from 1000 to 1005 bytes, 6015 bytes in all,
// and no two are equal. The manifest lists each part's size and sha256 in order, the sha256 of the
// whole package, schema 1, armv7 and 1.4.0.
Parts sixParts()
{
    Parts parts;
    juce::Array<juce::var> listed;
    std::string whole;
    for (int i = 0; i < 6; ++i)
    {
        parts.data.push_back (randomText (1000 + i, i));
        whole += parts.data.back();
        listed.add (kvostore::object ({ { "size", (int) parts.data.back().size() }, { "sha256", kvotest::sha256 (parts.data.back()) } }));
    }
    parts.manifest = kvostore::object ({ { "schema", 1 }, { "arch", "armv7" }, { "version", "1.4.0" },
                                         { "sha256", kvotest::sha256 (whole) }, { "parts", listed } });
    return parts;
}

// Turns a call into "ok" or the what() text of a std::exception, so one table column can hold both
// success and failure. Exceptions not derived from std::exception still propagate.
juce::String failureOf (const std::function<void()>& step)
{
    try
    {
        step();
        return "ok";
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
}

// An unset variable gives a path that does not exist, so reading it yields an empty file instead
// of passing a null pointer on.
juce::File fromEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    return juce::File (value != nullptr ? value : "/nonexistent");
}

juce::var partsOf (const juce::var& manifest)
{
    return manifest["parts"];
}
} // namespace

TEST (Segments, ManifestRulesAgainstALocalSource)
{
    const Parts parts = sixParts();
    // Each case edits a clone, so parts.manifest stays as written for the first case and for every
    // later edit.
    const auto edit = [&] (std::function<void (juce::var&)> change)
    {
        juce::var manifest = parts.manifest.clone();
        change (manifest);
        return manifest;
    };
    // Sets one member of one part's object in a fresh copy.
    const auto partMember = [&] (int index, const char* member, juce::var value)
    { return edit ([=] (juce::var& m) { m["parts"][index].getDynamicObject()->setProperty (member, value); }); };

    // A part count other than the 6 passed below, an empty list, or an upper-case package checksum
    // is a manifest fault. A part's size must lie between 1 and 96000000 and its checksum must be
    // lower-case, or the part is an invalid segment. A well-formed checksum that does not match is
    // found only when the fetched bytes are checked.
    const struct
    {
        const char* name;
        juce::var manifest;
        const char* expected;
    } cases[] = {
        { "as written", parts.manifest, "ok" },
        { "seven parts", edit ([] (juce::var& m) { m["parts"].getArray()->add (m["parts"][0].clone()); }), "Invalid package manifest" },
        { "no parts", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("parts", juce::Array<juce::var>()); }), "Invalid package manifest" },
        { "upper-case package checksum", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("sha256", m["sha256"].toString().toUpperCase()); }),
          "Invalid package manifest" },
        { "a part of size 0", partMember (2, "size", 0), "Invalid package segment" },
        { "a part of 96,000,001 bytes", partMember (2, "size", 96000001), "Invalid package segment" },
        { "an upper-case part checksum", partMember (2, "sha256", kvotest::sha256 (parts.data[2]).toUpperCase()), "Invalid package segment" },
        { "a part checksum that differs", partMember (2, "sha256", kvotest::sha256 ("other")), "Incomplete release segment" },
        { "a package checksum that differs", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("sha256", kvotest::sha256 ("other")); }),
          "Package checksum mismatch" },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        std::atomic<bool> cancel { false };
        // The local source writes the part's exact bytes and ignores the third argument.
        const auto fetch = [&] (int index, const juce::File& segment, int64_t)
        { segment.replaceWithData (parts.data[(size_t) index].data(), parts.data[(size_t) index].size()); };
        // The call passes 6 as the required part count and 96000000 as the largest part size the
        // cases accept.
        EXPECT_EQ (failureOf ([&] { kvostore::assembleSegments (c.manifest, temp["release.zip"], temp.folder, 6, 96000000, cancel, [] (auto&) {}, fetch); }),
                   c.expected) << c.name;
    }
}

TEST (Segments, RetriesAndCancelAgainstALocalSource)
{
    const Parts parts = sixParts();
    // Only the part at index 2 fails, and its status text calls it "part 3 of 6". Three attempts
    // are the most a part gets, so three failures end the download with that failure's kind of
    // message.
    const struct
    {
        const char* name;
        int failures;         // failed attempts of part 2 before good ones
        char failure;         // 's': a part one byte short, 'f': one byte flipped, 'e': a thrown transfer error
        bool cancelOnFailure; // the cancel flag is set by the failing attempt
        const char* expected;
        int attempts;         // attempts at part 2
    } cases[] = {
        { "one short arrival", 1, 's', false, "ok", 2 },
        { "two short arrivals", 2, 's', false, "ok", 3 },
        { "three short arrivals", 3, 's', false, "Incomplete release segment", 3 },
        // A full-size part with a wrong byte is appended before its checksum is known: the
        // package must be cut back so the next attempt continues from the same place.
        { "one flipped byte, then a good part", 1, 'f', false, "ok", 2 },
        { "three flipped arrivals", 3, 'f', false, "Incomplete release segment", 3 },
        { "a transfer error, then a good one", 1, 'e', false, "ok", 2 },
        { "three transfer errors", 3, 'e', false, "Package download failed", 3 },
        { "cancelled during the transfer", 1, 'e', true, "Download cancelled", 1 },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        std::atomic<bool> cancel { false };
        int attempts = 0;
        juce::StringArray texts;
        const auto fetch = [&] (int index, const juce::File& segment, int64_t)
        {
            const std::string& data = parts.data[(size_t) index];
            // Short-circuiting means attempts counts only the fetches of part 2, both failed and
            // good ones, which is what c.attempts holds.
            if (index == 2 && attempts++ < c.failures)
            {
                // The flag is raised before the throw, so cancel is already set when the error
                // reaches assembleSegments. The expected single attempt shows that it then stops
                // without retrying.
                cancel = c.cancelOnFailure;
                if (c.failure == 'e')
                    throw std::runtime_error (c.cancelOnFailure ? "Download cancelled" : "Package download failed");
                // 's' drops the last byte. 'f' keeps the full size and flips the low bit of the
                // middle byte, so only the checksum can catch it.
                std::string bad = c.failure == 's' ? data.substr (0, data.size() - 1) : data;
                if (c.failure == 'f')
                    bad[bad.size() / 2] ^= 1;
                segment.replaceWithData (bad.data(), bad.size());
                return;
            }
            segment.replaceWithData (data.data(), data.size());
        };
        const auto status = [&] (const juce::String& text) { texts.add (text); };
        EXPECT_EQ (failureOf ([&] { kvostore::assembleSegments (parts.manifest, temp["release.zip"], temp.folder, 6, 96000000, cancel, status, fetch); }),
                   c.expected) << c.name;
        EXPECT_EQ (attempts, c.attempts) << c.name;
        // Every attempt, including a failed one, reports its status once, so the number of
        // "Downloading part 3 of 6" texts must equal the attempts.
        int reported = 0;
        for (const auto& text : texts)
            reported += text == "Downloading part 3 of 6" ? 1 : 0;
        EXPECT_EQ (reported, c.attempts) << c.name;
        // On success, the package must be exactly the six parts concatenated, with nothing left
        // from a bad attempt, and the temporary segment.bin must be gone.
        if (juce::String (c.expected) == "ok")
        {
            std::string whole;
            for (const auto& data : parts.data)
                whole += data;
            juce::MemoryBlock package;
            temp["release.zip"].loadFileAsData (package);
            EXPECT_TRUE (package.matches (whole.data(), whole.size())) << c.name;
            EXPECT_FALSE (temp["segment.bin"].exists()) << c.name;
        }
    }
}

// ---- through the reference service ---------------------------------------------------------

TEST (Segments, ThroughTheReferenceService)
{
    TempFolder temp;
    const juce::File tree = temp["tree"];
    // 60006 bytes, which FaultsOnOnePart treats as six parts of 10001 bytes each.
    const std::string package = randomText (60006, 7);
    temp["pell.zip"].replaceWithData (package.data(), package.size());
    // The segment command writes pell's manifest and parts under api/pell in the tree.
    const auto run = kvotest::publish ({ "segment", "--version", "1.4.0", "package", temp["pell.zip"].getFullPathName(),
                                         tree.getChildFile ("api/pell").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // Velbo is served the same bytes as one whole package, so both fetches must produce a file
    // identical to pell.zip.
    tree.getChildFile ("api/velbo").createDirectory();
    tree.getChildFile ("api/velbo/package").replaceWithData (package.data(), package.size());
    // An empty rules file means no faults. Inside tests write rules into it and clear it when they
    // finish.
    temp["rules"].create();
    // Set before the sandbox starts, so the inside tests can find the tree, the rules and the
    // original package through fromEnvironment.
    setenv ("KVO_TEST_TREE", tree.getFullPathName().toRawUTF8(), 1);
    setenv ("KVO_TEST_RULES", temp["rules"].getFullPathName().toRawUTF8(), 1);
    setenv ("KVO_TEST_PACKAGE", temp["pell.zip"].getFullPathName().toRawUTF8(), 1);
    // Runs every SegmentsInside test except the loop-mount one, which runs in its own sandbox.
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() + " rules=" + temp["rules"].getFullPathName().toStdString() },
                        "SegmentsInside.*:-SegmentsInside.FreeSpaceBoundaryOnALoopMountedDrive");
}

TEST (Segments, FreeSpaceBoundaryOnALoopMountedDrive)
{
    // No set-up lines are given, because this test uses no service or drives, only the sandbox's
    // work folder.
    KVO_RUN_IN_SANDBOX (std::vector<std::string>(), "SegmentsInside.FreeSpaceBoundaryOnALoopMountedDrive");
}

namespace
{
// The requests logged by the service, as parsed JSON lines.
juce::Array<juce::var> logged()
{
    // The service log holds one JSON object per line, and blank lines are dropped before parsing.
    juce::StringArray lines;
    lines.addLines (fromEnvironment ("KVO_SERVICE_LOG").loadFileAsString());
    lines.removeEmptyStrings();
    juce::Array<juce::var> entries;
    for (const auto& line : lines)
        entries.add (juce::JSON::parse (line));
    return entries;
}

// Callers record logged().size() before a fetch and pass it here, so only that fetch's requests
// come back, in order.
juce::StringArray routesSince (int first)
{
    juce::StringArray routes;
    const auto entries = logged();
    for (int i = first; i < entries.size(); ++i)
        routes.add (entries[i]["route"].toString());
    return routes;
}

juce::var order (const char* slug)
{
    return kvostore::object ({ { "product", slug }, { "arch", "armv7" } });
}
} // namespace

TEST (SegmentsInside, WholeAndSegmentedPackages)
{
    KVO_INSIDE_SANDBOX_ONLY();
    TempFolder temp;
    std::atomic<bool> cancel { false };
    juce::StringArray texts;
    const auto status = [&] (const juce::String& text) { texts.add (text); };

    int first = logged().size();
    // A whole package takes one request to /package and reports no status text.
    kvostore::fetchPackage (velbo, order ("velbo"), temp["velbo.zip"], temp.folder, cancel, status);
    EXPECT_TRUE (temp["velbo.zip"].hasIdenticalContentTo (fromEnvironment ("KVO_TEST_PACKAGE")));
    EXPECT_EQ (routesSince (first), juce::StringArray { "/api/velbo/package" });
    EXPECT_TRUE (texts.isEmpty());

    first = logged().size();
    // For a segmented package, the /package request brings the manifest, and then each part is
    // requested once, in order.
    kvostore::fetchPackage (pell, order ("pell"), temp["pell.zip"], temp.folder, cancel, status);
    EXPECT_TRUE (temp["pell.zip"].hasIdenticalContentTo (fromEnvironment ("KVO_TEST_PACKAGE")));
    EXPECT_FALSE (temp["segment.bin"].exists());
    EXPECT_EQ (routesSince (first), (juce::StringArray { "/api/pell/package", "/api/pell/package-part/0", "/api/pell/package-part/1",
                                                         "/api/pell/package-part/2", "/api/pell/package-part/3",
                                                         "/api/pell/package-part/4", "/api/pell/package-part/5" }));
    const auto entries = logged();
    // The manifest order is the product order plus manifest true, and the part orders carry the
    // version taken from the manifest instead.
    const juce::var manifestOrder = juce::JSON::parse (entries[first]["body"].toString());
    const juce::var partOrder = juce::JSON::parse (entries[first + 1]["body"].toString());
    EXPECT_TRUE (kvostore::sameJson (manifestOrder, juce::JSON::parse (R"({"product":"pell","arch":"armv7","manifest":true})")));
    EXPECT_TRUE (kvostore::sameJson (partOrder, juce::JSON::parse (R"({"product":"pell","arch":"armv7","version":"1.4.0"})")));
    EXPECT_EQ (texts, (juce::StringArray { "Downloading part 1 of 6", "Downloading part 2 of 6", "Downloading part 3 of 6",
                                           "Downloading part 4 of 6", "Downloading part 5 of 6", "Downloading part 6 of 6" }));
}

TEST (SegmentsInside, FaultsOnOnePart)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // 60006 bytes split into 6 parts gives 10001 bytes per part.
    const int64_t partSize = 10001;   // 60006 bytes in six parts
    // Each rule names a route, how many of its first requests it affects, and the fault: a size
    // one byte short, a cut after 100 bytes, or status 500. A refusal counts as a transfer
    // failure, not as a short segment.
    const struct
    {
        const char* name;
        juce::String rules;
        const char* expected;
        int attempts;   // requests of part 2
    } cases[] = {
        { "one byte short once", "/api/pell/package-part/2 first 1 size " + juce::String (partSize - 1), "ok", 2 },
        { "one byte short three times", "/api/pell/package-part/2 first 3 size " + juce::String (partSize - 1), "Incomplete release segment", 3 },
        { "a transfer error, then a good one", "/api/pell/package-part/2 first 1 truncate 100", "ok", 2 },
        { "refused three times", "/api/pell/package-part/2 first 3 status 500", "Package download failed", 3 },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        // Rules are rewritten for every case, and they are cleared after the loop for the tests
        // that follow.
        fromEnvironment ("KVO_TEST_RULES").replaceWithText (c.rules);
        std::atomic<bool> cancel { false };
        const int first = logged().size();
        EXPECT_EQ (failureOf ([&] { kvostore::fetchPackage (pell, order ("pell"), temp["pell.zip"], temp.folder, cancel, [] (auto&) {}); }),
                   c.expected) << c.name;
        // Every case begins with the manifest request, even when a part fails.
        EXPECT_EQ (routesSince (first).getReference (0), "/api/pell/package") << c.name;
        int attempts = 0;
        for (const auto& route : routesSince (first))
            attempts += route == "/api/pell/package-part/2" ? 1 : 0;
        EXPECT_EQ (attempts, c.attempts) << c.name;
    }
    fromEnvironment ("KVO_TEST_RULES").replaceWithText ({});
}

TEST (SegmentsInside, CancelDuringAPartEndsWithoutAnotherAttempt)
{
    KVO_INSIDE_SANDBOX_ONLY();
    TempFolder temp;
    fromEnvironment ("KVO_TEST_RULES").replaceWithText ("/api/pell/package-part/1 stall 100");
    std::atomic<bool> cancel { false };
    std::thread canceller;
    // The status callback fires as part 2's transfer begins. The thread then sets cancel 300 ms
    // later, while the rule holds that part stalled.
    const auto status = [&] (const juce::String& text)
    {
        // The press arrives while part 2 is stalled on the wire.
        if (text == "Downloading part 2 of 6")
            canceller = std::thread ([&] { juce::Thread::sleep (300); cancel = true; });
    };
    const int first = logged().size();
    EXPECT_EQ (failureOf ([&] { kvostore::fetchPackage (pell, order ("pell"), temp["pell.zip"], temp.folder, cancel, status); }),
               "Download cancelled");
    // Joined before canceller leaves scope, because a joinable std::thread ends the program when
    // it is destroyed.
    canceller.join();
    // There must be three requests in total: the manifest, the first part, and the stalled second
    // part. Cancelling must end the fetch without another request for that part.
    EXPECT_EQ (routesSince (first).size(), 3);
    fromEnvironment ("KVO_TEST_RULES").replaceWithText ({});
}

TEST (SegmentsInside, ManifestsTheStoreRefuses)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // The manifest the service serves for pell. Each case overwrites it, and the original is
    // restored after the loop.
    const juce::File manifestFile = fromEnvironment ("KVO_TEST_TREE").getChildFile ("api/pell/package.manifest.json");
    const juce::String original = manifestFile.loadFileAsString();
    const auto edit = [&] (std::function<void (juce::var&)> change)
    {
        // Every edit starts from the original text, so the cases do not build on each other.
        juce::var manifest = juce::JSON::parse (original);
        change (manifest);
        return juce::JSON::toString (manifest);
    };
    // Each case is refused from the manifest alone: five or seven parts against six, another
    // architecture than the order's, a two-part version, schema 2, an upper-case checksum, or an
    // oversize part.
    const struct
    {
        const char* name;
        juce::String manifest;
        const char* expected;
    } cases[] = {
        { "five parts", edit ([] (juce::var& m) { m["parts"].getArray()->remove (5); }), "Invalid package manifest" },
        { "seven parts", edit ([] (juce::var& m) { m["parts"].getArray()->add (m["parts"][0].clone()); }), "Invalid package manifest" },
        { "another architecture", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("arch", "aarch64"); }), "Invalid package manifest" },
        { "an invalid version", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("version", "1.4"); }), "Invalid package manifest" },
        { "schema 2", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("schema", 2); }), "Invalid package manifest" },
        { "an upper-case checksum", edit ([] (juce::var& m) { m.getDynamicObject()->setProperty ("sha256", m["sha256"].toString().toUpperCase()); }),
          "Invalid package manifest" },
        { "a part of 96,000,001 bytes", edit ([] (juce::var& m) { m["parts"][0].getDynamicObject()->setProperty ("size", 96000001); }),
          "Invalid package segment" },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        manifestFile.replaceWithText (c.manifest);
        std::atomic<bool> cancel { false };
        EXPECT_EQ (failureOf ([&] { kvostore::fetchPackage (pell, order ("pell"), temp["pell.zip"], temp.folder, cancel, [] (auto&) {}); }),
                   c.expected) << c.name;
    }
    manifestFile.replaceWithText (original);
}

TEST (SegmentsInside, FreeSpaceBoundaryOnALoopMountedDrive)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File work = fromEnvironment ("KVO_SANDBOX_WORK");
    const juce::File image = work.getChildFile ("drive.img");
    const juce::File drive = work.getChildFile ("drive");
    drive.createDirectory();
    // A 96M ext4 image is loop-mounted on drive, so the free space is small and can be measured
    // exactly. The sandbox must allow mounting.
    const juce::String commands = "truncate -s 96M '" + image.getFullPathName() + "' && mkfs.ext4 -q -F '" + image.getFullPathName()
                                  + "' && mount -o loop '" + image.getFullPathName() + "' '" + drive.getFullPathName() + "'";
    ASSERT_EQ (std::system (commands.toRawUTF8()), 0) << "a loop-mounted drive is part of the set-up";

    for (const int64_t spare : { 0, 1 })
    {
        // Two parts whose total plus the larger one plus the margin is the free space less spare.
        const int64_t room = drive.getBytesFreeOnVolume() - kvostore::spaceMargin - spare;
        const int64_t small = room % 2 == 1 ? 1 : 2;
        const juce::var parts = juce::Array<juce::var> {
            kvostore::object ({ { "size", (juce::int64) small }, { "sha256", kvotest::sha256 ("x") } }),
            kvostore::object ({ { "size", (juce::int64) (room - small) / 2 }, { "sha256", kvotest::sha256 ("x") } }),
        };
        // Only the part sizes matter here.
        const juce::var manifest = kvostore::object ({ { "sha256", kvotest::sha256 ("x") }, { "parts", parts } });
        std::atomic<bool> cancel { false };
        // Throws on the first fetch, so the "fetched" message proves the space check passed
        // without writing a part.
        const auto stop = [] (int, const juce::File&, int64_t) { throw std::runtime_error ("fetched"); };
        EXPECT_EQ (failureOf ([&] { kvostore::assembleSegments (manifest, drive.getChildFile ("release.zip"), drive, 6, 96000000, cancel, [] (auto&) {}, stop); }),
                   spare == 0 ? "Not enough space to download" : "fetched") << "spare " << spare;
    }
    // Unmounts the image so the drive is released at the end of the test.
    std::system (("umount '" + drive.getFullPathName() + "'").toRawUTF8());
}
