// The store served by a stock web server: nginx with the site configuration makers are given
// (tools/service/nginx-site.conf), started by kvo-sandbox's "service TREE server=nginx". First the
// answers themselves, request by request against kvo-service's over the same tree; then the store
// on the simulated MPC, one case per capability, through nginx alone.
#include "tests/e2e/install_mpc.h"

namespace
{
using namespace kvotest;

// A file of pseudo-random bytes at the route, the same for every run.
void writeBytes (const juce::File& tree, const juce::String& route, int size)
{
    juce::MemoryBlock bytes (static_cast<size_t> (size));
    // Seeding with the size makes the bytes repeat on every run, and files of different sizes get
    // different bytes.
    juce::Random (size).fillBitsRandomly (bytes.getData(), bytes.getSize());
    // Routes begin with "/", and JUCE's getChildFile treats a path starting with "/" as absolute.
    // Dropping the first character keeps the file inside the tree, so "/api/velbo/package" becomes
    // tree/api/velbo/package.
    const juce::File file = tree.getChildFile (route.substring (1));
    // Parent folders are made as needed; the result is not checked, because a failure shows up in
    // the write below.
    file.getParentDirectory().createDirectory();
    // A failed ASSERT here returns only from this helper; gtest still records the failure against
    // the running test.
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

void writeText (const juce::File& tree, const juce::String& route, const juce::String& text)
{
    // Same route-to-file mapping as writeBytes, for text bodies such as the JSON listings.
    const juce::File file = tree.getChildFile (route.substring (1));
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText (text));
}

// One file at every kind of route the store asks for, a folder, and a link out of the tree.
juce::File answerTree (const juce::File& folder)
{
    // The tree is a subfolder of the scratch folder, so the scratch root itself is never served.
    const juce::File tree = folder.getChildFile ("tree");
    writeText (tree, "/plugin-catalog.json", R"({"schema": 1, "products": []})");
    writeText (tree, "/api/velbo/release-status/armv7", R"({"available": true, "schema": 1, "product": "velbo", "arch": "armv7", "version": "1.3.0"})");
    // Seventy thousand bytes: the order rows at 559 and 576 post to this route, and the
    // body-too-large row at 589 posts a separate 70000-byte file.
    writeBytes (tree, "/api/velbo/package", 70000);
    writeText (tree, "/api/pell/package.manifest.json", R"({"schema": 1, "arch": "armv7", "version": "1.1.0", "parts": []})");
    writeBytes (tree, "/api/pell/package-part/0", 5000);
    writeText (tree, "/v1/store/armv7/current", R"({"schema": 1, "product": "kvo-store", "arch": "armv7", "version": "1.1.0"})");
    writeBytes (tree, "/v1/store/armv7/1.1.0.zip", 3000);
    writeBytes (tree, "/v1/tavorin/library/7/00.bin", 4000);
    writeBytes (tree, "/drum-kits/808-kit/kick.wav", 2000);
    writeBytes (tree, "/drum-kits/808-kit/sounds/snare.mp3", 1000);
    // A link from inside the tree to a file outside it. The table's "a link out of the tree" row
    // requests it through "/api/velbo/escape" and expects a refusal from both servers.
    EXPECT_EQ (::symlink ("/etc/hostname", tree.getChildFile ("api/velbo/escape").getFullPathName().toRawUTF8()), 0);
    return tree;
}

// Both servers over one tree: the inner case reads which one answers from KVO_ANSWERING_SERVER.
TEST (NginxOnMpc, AnswersAsKvoServiceDoes)
{
    // Scratch outlives both sandbox runs below, so the tree they serve stays on disk until the
    // loop ends.
    Scratch scratch;
    const std::string tree = answerTree (scratch.folder).getFullPathName().toStdString();
    // Set before the loop so that each sandboxed inner test finds the same tree through
    // KVO_ANSWER_TREE.
    setenv ("KVO_ANSWER_TREE", tree.c_str(), 1);
    for (const char* server : { "kvo-service", "nginx" })
    {
        SCOPED_TRACE (server);
        // Both inner runs answer the same table of exchanges; this variable tells the inner run
        // which column of expected answers to use.
        setenv ("KVO_ANSWERING_SERVER", server, 1);
        // The single sandbox line starts the chosen server over the tree, and only the
        // NginxAnswersInside cases run inside it.
        KVO_RUN_IN_SANDBOX ({ "service " + tree + " server=" + server }, "NginxAnswersInside.*");
    }
}

// What one request gets: a status, a content type, and a text or, for "@PATH", the tree's file.
struct Answer
{
    int status = 0;   // 0 for "as kvo-service answers"
    // Compared with curl's %{content_type}, so it must match the Content-Type header exactly.
    const char* type = "";
    // Either the literal body, compared byte for byte, or "@" followed by a path relative to the
    // tree, whose file gives the expected bytes.
    const char* body = "";
};

// Kept byte-exact: the rows compare whole bodies, so spacing inside these JSON texts matters.
const char* const notFound = R"({"error": "Not found"})";
const char* const invalidRoute = R"({"error": "Invalid route"})";

// Routes are sent to the origin that serves them. "/v1/store/armv7/current" goes to the updates
// origin, "/drum-kits/808-kit/kick.wav" and "/plugin-catalog.json" go to the catalog origin, and
// every other route, including "/etc/hostname", goes to the delivery origin.
juce::String originFor (const juce::String& route)
{
    if (route.startsWith ("/v1/"))
        return kvostore::tavorinUpdatesOrigin;
    if (route.startsWith ("/drum-kits/") || route == "/plugin-catalog.json")
        return kvostore::catalogOrigin;
    return kvostore::deliveryOrigin;
}

// The rows where nginx answers otherwise name what a static server cannot check: the order of a
// POST is never read, so it neither refuses another product's order nor picks the manifest by
// it. The store trusts neither answer: the package is verified against its signed manifest.
TEST (NginxAnswersInside, EveryRouteOfTheTable)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // A missing variable makes the String empty, so any value other than "nginx" selects
    // kvo-service's answers.
    const bool nginx = juce::String (std::getenv ("KVO_ANSWERING_SERVER")) == "nginx";
    const char* const velboOrder = R"({"product": "velbo", "arch": "armv7"})";
    struct Exchange
    {
        const char* name;
        const char* route;
        // A row with an order is sent as a POST whose JSON body is this text.
        const char* order;   // the POST body; nullptr for a GET
        Answer answer;
        // Left at its default, status 0, in rows where nginx gives the same answer as kvo-service.
        Answer fromNginx;    // where nginx answers otherwise
    };
    const Exchange exchanges[] = {
        { "the catalog", "/plugin-catalog.json", nullptr, { 200, "application/json", "@plugin-catalog.json" } },
        { "a release status", "/api/velbo/release-status/armv7", nullptr, { 200, "application/json", "@api/velbo/release-status/armv7" } },
        { "a whole package", "/api/velbo/package", velboOrder, { 200, "application/json", "@api/velbo/package" } },
        { "a segment manifest", "/api/pell/package", R"({"product": "pell", "arch": "armv7", "manifest": true})",
          { 200, "application/json", "@api/pell/package.manifest.json" } },
        { "a segment", "/api/pell/package-part/0", R"({"product": "pell", "arch": "armv7", "version": "1.1.0"})",
          { 200, "application/json", "@api/pell/package-part/0" } },
        { "the store's listing", "/v1/store/armv7/current", nullptr, { 200, "application/json", "@v1/store/armv7/current" } },
        { "the store's release", "/v1/store/armv7/1.1.0.zip", nullptr, { 200, "application/zip", "@v1/store/armv7/1.1.0.zip" } },
        { "a library segment", "/v1/tavorin/library/7/00.bin", nullptr, { 200, "application/octet-stream", "@v1/tavorin/library/7/00.bin" } },
        { "a drum preview", "/drum-kits/808-kit/kick.wav", nullptr, { 200, "audio/wav", "@drum-kits/808-kit/kick.wav" } },
        { "a drum sound", "/drum-kits/808-kit/sounds/snare.mp3", nullptr,
          { 200, "application/octet-stream", "@drum-kits/808-kit/sounds/snare.mp3" } },
        { "a missing release", "/api/drovik/release-status/armv7", nullptr, { 404, "application/json", notFound } },
        { "a missing package", "/api/drovik/package", R"({"product": "drovik", "arch": "armv7"})", { 404, "application/json", notFound } },
        { "a missing store release", "/v1/store/armv7/9.9.9.zip", nullptr, { 404, "application/json", notFound } },
        { "a folder", "/api/velbo", nullptr, { 404, "application/json", notFound } },
        { "a route outside the service", "/etc/hostname", nullptr, { 404, "application/json", notFound } },
        { "a trailing slash", "/api/velbo/", nullptr, { 400, "application/json", invalidRoute } },
        { "an empty segment", "/api//velbo/release-status/armv7", nullptr, { 400, "application/json", invalidRoute } },
        { "a dot-dot segment", "/api/velbo/../velbo/release-status/armv7", nullptr, { 400, "application/json", invalidRoute } },
        { "an encoded dot-dot segment", "/api/%2e%2e/velbo/release-status/armv7", nullptr, { 400, "application/json", invalidRoute } },
        // Both refuse the link; nginx refuses every link, as if the file were not there.
        { "a link out of the tree", "/api/velbo/escape", nullptr, { 400, "application/json", invalidRoute },
          { 404, "application/json", notFound } },
        { "another product's order", "/api/velbo/package", R"({"product": "ferrow", "arch": "armv7"})",
          { 400, "application/json", R"({"error": "Invalid order"})" }, { 200, "application/json", "@api/velbo/package" } },
        { "a segmented package without the manifest flag", "/api/pell/package", R"({"product": "pell", "arch": "armv7"})",
          { 404, "application/json", notFound }, { 200, "application/json", "@api/pell/package.manifest.json" } },
    };
    const juce::File tree (std::getenv ("KVO_ANSWER_TREE"));
    const juce::File work (std::getenv ("KVO_SANDBOX_WORK"));
    // Each row reuses these two files; curl overwrites them, so every check reads only the current
    // row's response.
    const juce::File body = work.getChildFile ("body");
    const juce::File headers = work.getChildFile ("headers");
    for (const Exchange& e : exchanges)
    {
        SCOPED_TRACE (e.name);
        // The nginx column is taken only when nginx is answering and the row fills it in. For
        // example, "another product's order" expects 400 from kvo-service but 200 with the package
        // from nginx.
        const Answer& expected = nginx && e.fromNginx.status != 0 ? e.fromNginx : e.answer;
        // --path-as-is stops curl from collapsing "//" and ".." segments, so the server sees the
        // raw routes of the refusal rows. The -w format prints the status and content type as the
        // run's output.
        juce::StringArray curl { "curl", "-s", "--path-as-is", "-o", body.getFullPathName(), "-D", headers.getFullPathName(),
                                 "-w", "%{http_code} %{content_type}" };
        if (e.order != nullptr)
            curl.addArray ({ "-H", "Content-Type: application/json", "--data-binary", e.order });
        curl.add (originFor (e.route) + e.route);
        const ToolRun run = runTool (curl);
        // Without -f, curl exits 0 on 404 or 400 answers. A nonzero code therefore means the
        // request never got an answer.
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ (run.output, juce::String (expected.status) + " " + expected.type);
        const juce::String wanted (expected.body);
        juce::MemoryBlock expectedBytes;
        // An "@" body names a file in the tree; any other body is the literal error text.
        if (wanted.startsWith ("@"))
            ASSERT_TRUE (tree.getChildFile (wanted.substring (1)).loadFileAsData (expectedBytes));
        else
            expectedBytes.append (expected.body, std::strlen (expected.body));
        juce::MemoryBlock got;
        body.loadFileAsData (got);
        // On a mismatch, the message shows the size and the first 80 characters of what arrived.
        EXPECT_TRUE (got == expectedBytes) << got.getSize() << " bytes: " << got.toString().substring (0, 80);
        // The store counts what arrives against the announced length.
        EXPECT_TRUE (headers.loadFileAsString().containsIgnoreCase ("\ncontent-length: " + juce::String (got.getSize()) + "\r\n"));
    }
}

const juce::File nvme ("/nvme");
const juce::File emptyStick ("/media/EMPTY");

// The tree that StoreThroughNginx set in the environment before starting the sandbox, so inner
// tests can change served files.
juce::File servedTree()
{
    return juce::File (std::getenv ("KVO_NGINX_TREE"));
}

// How nginx answered the route: each request's method and status, in order ("POST 200").
juce::String answers (const juce::String& route)
{
    juce::StringArray seen;
    for (const auto& line : juce::StringArray::fromLines (juce::File (std::getenv ("KVO_SERVICE_LOG")).loadFileAsString()))
    {
        const juce::var request = juce::JSON::parse (line);
        // Blank lines, such as the one after the final newline, are skipped. Routes must match
        // exactly, so "/api/pell/package" never counts its part routes.
        if (line.isNotEmpty() && request["route"].toString() == route)
            seen.add (request["method"].toString() + " " + request["status"].toString());
    }
    // For example, a refresh followed by a withdrawn listing gives "GET 200, GET 404".
    return seen.joinIntoString (", ");
}

// The store's whole service as a maker publishes it, served by nginx alone: ferrow whole, pell in
// six segments, the ROM player with the smallest whole library, and a drum kit.
TEST (NginxOnMpc, StoreThroughNginx)
{
    Scratch scratch;
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    const juce::File pell = scratch.folder.getChildFile ("pell");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    writeReleaseFolder (pell, "KVO - VST - Pell Racks", "kvo_pell.so", "5157504c", "1.1.0");
    auto segmented = package ("pell", pell);
    // Six segments for pell. SegmentedPackage expects exactly one POST for each part, 0 through 5.
    segmented.getDynamicObject()->setProperty ("parts", 6);
    // The build's ROM, one factory chunk and no banks, in as few segments as its size allows.
    const juce::var library = kvostore::object ({ { "make", kvostore::object ({ { "chunks", 1 } }) }, { "version", "7" }, { "parts", 4 } });
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("ferrow"), entry ("pell"), entry ("tavorin") } },
        { "releases", juce::Array<juce::var> { release ("ferrow", "1.0.0"), release ("pell", "1.1.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "tavorin", kvostore::object ({ { "version", "2.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("ferrow", ferrow), segmented, playerPackage (scratch.folder, "2.0.0") } },
        { "library", library },
    });
    // The same site description as other tests use, but served by nginx rather than kvo-service.
    std::vector<std::string> lines = siteLines (scratch, description, "nginx");
    const juce::var kick = kvostore::object ({ { "id", "kick" }, { "name", "Kick" }, { "ms", 20 }, { "rate", 8000 } });
    const juce::var kit = kvostore::object ({ { "id", "trap-kit" }, { "name", "Trap Kit" }, { "genre", "trap" },
                                              { "samples", juce::Array<juce::var> { kick } } });
    const juce::File tree = drumTree (scratch.folder, kvostore::object ({ { "kits", juce::Array<juce::var> { kit } } }));
    // Must be set before the sandbox starts so that servedTree() inside can find the drum tree.
    setenv ("KVO_NGINX_TREE", tree.getFullPathName().toRawUTF8(), 1);
    // Pell 1.0.0 already on the NVMe drive makes pell's 1.1.0 an update. The EMPTY stick takes the
    // fresh installs.
    lines.insert (lines.end(), { "drive /nvme", "drive /media/EMPTY", "store /nvme", "data", "systemd-run start",
                                 "plugin /nvme pell version=1.0.0" });
    KVO_RUN_IN_SANDBOX (lines, "NginxInside.*");
}

TEST (NginxInside, CatalogAndTheErrorOfAMissingRelease)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (installable);
    // Ferrow is the first catalog entry, so the refresh selects it.
    EXPECT_EQ (store.text (selectedLabel), "Title ferrow");
    // Without the store's listing, a manual check shows the error text nginx answers with.
    const juce::File listing = servedTree().getChildFile ("v1/store/armv7/current");
    const juce::File withdrawn = listing.getSiblingFile ("withdrawn");
    // With the listing moved aside, nginx answers the store's next check with its own 404 JSON.
    ASSERT_TRUE (listing.moveFileTo (withdrawn));
    store.press (checkStoreUpdate);
    store.expectLabel (storeCheckResult, "Check failed. Tap retry");
    store.expectStatusText ("Not found");
    // EXPECT rather than ASSERT so the log check below still runs; putting the listing back
    // restores the tree for later cases.
    EXPECT_TRUE (withdrawn.moveFileTo (listing));
    // The first GET was answered 200 before the listing was moved, and the manual check got the
    // 404.
    EXPECT_EQ (answers ("/v1/store/armv7/current"), "GET 200, GET 404");
}

TEST (NginxInside, FreshInstallThroughApply)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (installable);
    // Stages ferrow onto the EMPTY stick and returns the staged files' checksums, which are
    // compared after the install.
    const juce::String checksums = stageOn (store, prepare, "EMPTY", installable, emptyStick);
    store.applyExpecting ("Installed version 1.0.0. Restarting MPC.", installable);
    expectWholeRelease (emptyStick.getChildFile ("VST2 Plugins/KVO - VST - KVO Ferrow"), checksums, "51574652", "1.0.0");
    expectOnlyScriptFilesInStages (emptyStick);
    // One POST shows the whole package arrived in a single request, without a retry.
    EXPECT_EQ (answers ("/api/ferrow/package"), "POST 200");
}

TEST (NginxInside, SegmentedPackage)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    // firstProduct + 1 is pell, the second catalog entry, already installed at 1.0.0.
    refreshAndSelect (store, firstProduct + 1, "Title pell", update);
    const juce::String checksums = stageOn (store, updatePlugin, "Current Internal NVMe", update, nvme);
    store.applyExpecting ("Updated to version 1.1.0. Restarting MPC.", update);
    expectWholeRelease (nvme.getChildFile ("VST2 Plugins/KVO - VST - Pell Racks"), checksums, "5157504c", "1.1.0");
    expectOnlyScriptFilesInStages (nvme);
    // The manifest, then each part once.
    EXPECT_EQ (answers ("/api/pell/package"), "POST 200");
    // Six matches the part count set in StoreThroughNginx; each part must be fetched exactly once.
    for (int part = 0; part < 6; ++part)
        EXPECT_EQ (answers ("/api/pell/package-part/" + juce::String (part)), "POST 200") << part;
}

TEST (NginxInside, PlayerWithItsLibrary)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File player = emptyStick.getChildFile ("VST2 Plugins/KVO - VST - KVO Tavorin");
    StoreOnMpc store;
    // firstProduct + 2 is tavorin, the third catalog entry.
    refreshAndSelect (store, firstProduct + 2, "Title tavorin", installable);
    store.chooseDrive (prepare, "EMPTY", installable);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    // Both sets of checksums are read while the stage still holds the files, because Apply moves
    // them into place.
    const juce::String checksums = store.stagedChecksums (emptyStick);
    const juce::String libraryChecksums = stagedLibraryChecksums (emptyStick);

    store.press (apply);
    store.expectStatusText ("Installed version 2.0.0. Restarting MPC.");
    store.waitIdle (installable);
    expectWholeRelease (player, checksums, playerUid, "2.0.0");
    // The library lands in its own folder, separate from the player, at library version "7".
    expectWholeLibrary (emptyStick.getChildFile ("KVO_Tavorin_Library"), libraryChecksums, "7");
    expectOnlyScriptFilesInStages (emptyStick);
}

TEST (NginxInside, DrumKitDownload)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Plugin plugin;
    plugin.press (kitTrap);
    // One kit is shown, with the range written using the dash() separator.
    plugin.expectLabel (kitRange, "1" + dash() + "1 of 1");
    // The chooser lists the NVMe drive first, then EMPTY.
    plugin.chooseFolder (1, {});
    EXPECT_EQ (plugin.text (kitDestination0), "/media/EMPTY");
    plugin.press (kitOpen0);
    plugin.expectValue (kitMode, 0.4f);
    // Download-all saves the kit's samples under "Trap Kit/Sounds"; the single download at 509
    // saves directly under "Trap Kit".
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Saved Trap Kit");
    plugin.press (kitOpen0);
    plugin.expectValue (kitMode, 0.6f);
    plugin.press (kitDownload0);
    plugin.expectStatus ("Saved Kick.wav");

    juce::MemoryBlock served, fromKit, single;
    // The kick served by nginx; both saved copies must be byte-identical to it.
    ASSERT_TRUE (servedTree().getChildFile ("drum-kits/trap-kit/sounds/kick.wav").loadFileAsData (served));
    ASSERT_TRUE (emptyStick.getChildFile ("Trap Kit/Sounds/Kick.wav").loadFileAsData (fromKit));
    ASSERT_TRUE (emptyStick.getChildFile ("Trap Kit/Kick.wav").loadFileAsData (single));
    EXPECT_TRUE (fromKit == served);
    EXPECT_TRUE (single == served);
}
} // namespace

// nginx's own refusals, how long a cache may keep each kind of route, and the TLS it offers:
// what a CDN and a client see of the site file, one request per row.
TEST (NginxOnMpc, RefusalsCachingAndTls)
{
    Scratch scratch;
    const juce::File tree = answerTree (scratch.folder);
    // A dot-file and its folder, which the guard rows expect nginx to hide with a 404.
    writeText (tree, "/api/.git/config", "[core]");
    // The file that the "an encoded question mark in a POST" row's route "/api/velbo/a%3Fb" is
    // built from.
    writeText (tree, "/api/velbo/a", "the file a");
    writeText (tree, "/v1/tavorin/armv7/current", R"({"schema": 1, "version": "2.0.0"})");
    writeBytes (tree, "/v1/tavorin/armv7/2.0.0.zip", 3000);
    writeText (tree, "/drum-kits/catalog-v2.json", R"({"kits": []})");
    setenv ("KVO_ANSWER_TREE", tree.getFullPathName().toRawUTF8(), 1);
    // Only nginx runs here: these rows check the site file's own rules.
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() + " server=nginx" }, "NginxGuardsInside.*");
}

// Cache-Control for answers that change between releases, so a cache must revalidate each time.
const char* const listing = "no-cache";
// For versioned files that never change: one year, and marked immutable.
const char* const forever = "public, max-age=31536000, immutable";
const char* const never = "no-store";

// The header's value in a block of response headers, any case; empty when absent.
juce::String header (const juce::String& headers, const juce::String& name)
{
    for (const auto& line : juce::StringArray::fromLines (headers))
        if (line.startsWithIgnoreCase (name + ":"))
            return line.fromFirstOccurrenceOf (":", false, false).trim();
    return {};
}

TEST (NginxGuardsInside, EveryRefusalIsJsonAndEveryAnswerSaysHowLongToKeepIt)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File tree (std::getenv ("KVO_ANSWER_TREE"));
    const juce::File work (std::getenv ("KVO_SANDBOX_WORK"));
    const juce::File body = work.getChildFile ("body");
    const juce::File headers = work.getChildFile ("headers");
    const juce::File large = work.getChildFile ("large");
    // Seventy thousand zero bytes, a body large enough that the "a body too large" row expects a
    // 413.
    juce::MemoryBlock bytes (70000, true);
    ASSERT_TRUE (large.replaceWithData (bytes.getData(), bytes.getSize()));
    const juce::String order = R"({"product": "velbo", "arch": "armv7"})";
    struct Exchange
    {
        const char* name;
        // Extra curl arguments, such as the method, HTTP version or body, placed before the URL.
        juce::StringArray curl; // before the URL
        juce::String route;
        int status;
        const char* body;       // "@PATH" for the tree's file
        const char* cache;      // Cache-Control
    };
    const Exchange exchanges[] = {
        { "the catalog", {}, "/plugin-catalog.json", 200, "@plugin-catalog.json", listing },
        { "a release status", {}, "/api/velbo/release-status/armv7", 200, "@api/velbo/release-status/armv7", listing },
        { "the store's listing", {}, "/v1/store/armv7/current", 200, "@v1/store/armv7/current", listing },
        { "the player's listing", {}, "/v1/tavorin/armv7/current", 200, "@v1/tavorin/armv7/current", listing },
        { "the drum catalog", {}, "/drum-kits/catalog-v2.json", 200, "@drum-kits/catalog-v2.json", listing },
        { "a drum preview", {}, "/drum-kits/808-kit/kick.wav", 200, "@drum-kits/808-kit/kick.wav", listing },
        { "a package, which changes at each release", { "--data-binary", order }, "/api/velbo/package", 200, "@api/velbo/package", listing },
        { "a segment, which changes at each release", { "--data-binary", order }, "/api/pell/package-part/0", 200, "@api/pell/package-part/0", listing },
        { "the store's release", {}, "/v1/store/armv7/1.1.0.zip", 200, "@v1/store/armv7/1.1.0.zip", forever },
        { "the player's release", {}, "/v1/tavorin/armv7/2.0.0.zip", 200, "@v1/tavorin/armv7/2.0.0.zip", forever },
        { "a library segment", {}, "/v1/tavorin/library/7/00.bin", 200, "@v1/tavorin/library/7/00.bin", forever },
        { "a missing file", {}, "/v1/store/armv7/9.9.9.zip", 404, notFound, never },
        { "TRACE", { "-X", "TRACE" }, "/x", 405, R"({"error": "Method not allowed"})", never },
        { "an unknown method", { "--http1.1", "-X", "FETCH" }, "/plugin-catalog.json", 405, R"({"error": "Method not allowed"})", never },
        { "a POST outside the routes", { "--data-binary", order }, "/x", 404, notFound, never },
        { "an encoded question mark in a POST", { "--data-binary", order }, "/api/velbo/a%3Fb", 400, invalidRoute, never },
        { "an encoded NUL", {}, "/api/velbo/%00", 400, R"({"error": "Bad request"})", never },
        { "a climb above the root", {}, "/../../x", 400, R"({"error": "Bad request"})", never },
        { "a body too large", { "--data-binary", "@" + large.getFullPathName() }, "/api/velbo/package", 413,
          R"({"error": "Request too large"})", never },
        { "an unknown transfer coding", { "--http1.1", "-H", "Transfer-Encoding: gzip", "--data-binary", order }, "/api/velbo/package", 501,
          R"({"error": "Not implemented"})", never },
        { "a route too long", { "--http1.1" }, "/api/" + juce::String::repeatedString ("a", 9000), 414, R"({"error": "Route too long"})", never },
        { "a dot-file", {}, "/api/.git/config", 404, notFound, never },
        { "a dot-file's folder", {}, "/api/.git", 404, notFound, never },
        { "the internal refusal routes", {}, "/.kvo-refusal/400", 404, notFound, never },
    };
    for (const Exchange& e : exchanges)
    {
        SCOPED_TRACE (e.name);
        // Only the status is printed, because the Content-Type of refusals is checked separately
        // below.
        juce::StringArray curl { "curl", "-s", "--path-as-is", "-o", body.getFullPathName(), "-D", headers.getFullPathName(), "-w", "%{http_code}" };
        curl.addArray (e.curl);
        curl.add (originFor (e.route) + e.route);
        const ToolRun run = runTool (curl);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ (run.output, juce::String (e.status));
        juce::MemoryBlock expected, got;
        const juce::String wanted (e.body);
        if (wanted.startsWith ("@"))
            ASSERT_TRUE (tree.getChildFile (wanted.substring (1)).loadFileAsData (expected));
        else
            expected.append (e.body, std::strlen (e.body));
        body.loadFileAsData (got);
        EXPECT_TRUE (got == expected) << got.getSize() << " bytes: " << got.toString().substring (0, 80);
        // Every row names a Cache-Control value. A missing header gives an empty string, which
        // matches none of them.
        EXPECT_EQ (header (headers.loadFileAsString(), "Cache-Control"), e.cache);
        // A refusal must carry JSON, not nginx's built-in HTML error page.
        if (e.status >= 400)
            EXPECT_EQ (header (headers.loadFileAsString(), "Content-Type"), "application/json") << "nginx's own page";
    }
}

TEST (NginxGuardsInside, TlsAsCurrentClientsExpect)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::String catalog = kvostore::catalogOrigin + juce::String ("/plugin-catalog.json");
    // The catalog's host name is reused for SNI in the openssl handshakes and for the IPv6
    // --resolve row.
    const juce::String host = juce::URL (catalog).getDomain();
    struct Handshake
    {
        const char* name;
        juce::StringArray curl; // before the URL
        const char* version;    // the HTTP version answered; nullptr: refused
    };
    // The loopback address ::1 written as 32 hex digits, as /proc/net/if_inet6 lists it. The IPv6
    // row is added only when that address exists.
    const bool ipv6 = juce::File ("/proc/net/if_inet6").loadFileAsString().contains ("00000000000000000000000000000001");
    std::vector<Handshake> handshakes = {
        { "TLS 1.3", { "--tlsv1.3" }, "2" },
        { "TLS 1.2 with forward secrecy and AEAD", { "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256" }, "2" },
        { "TLS 1.2 with CBC", { "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384" }, nullptr },
        { "TLS 1.2 with static RSA key exchange", { "--tls-max", "1.2", "--ciphers", "AES128-GCM-SHA256:AES256-SHA" }, nullptr },
        { "HTTP/1.1 where asked for", { "--http1.1" }, "1.1" },
    };
    if (ipv6)
        handshakes.push_back ({ "IPv6", { "--resolve", host + ":443:[::1]" }, "2" });
    for (const Handshake& h : handshakes)
    {
        SCOPED_TRACE (h.name);
        juce::StringArray curl { "curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}" };
        curl.addArray (h.curl);
        curl.add (catalog);
        const ToolRun run = runTool (curl);
        // A refused handshake leaves curl with a nonzero exit code and no HTTP answer.
        if (h.version == nullptr)
            EXPECT_NE (run.exitCode, 0) << run.output;
        else
            EXPECT_EQ (run.output, "200 " + juce::String (h.version));
    }
    // TLS 1.1 and older: offered by a client that still allows them.
    const juce::String handshake = "openssl s_client -connect 127.0.0.1:443 -servername " + host + " -cipher DEFAULT@SECLEVEL=0 ";
    // SECLEVEL=0 keeps openssl from refusing the old protocols itself. A nonzero exit therefore
    // means the server refused the handshake.
    EXPECT_NE (runTool ({ "sh", "-c", handshake + "-tls1_1 </dev/null" }).exitCode, 0);
    EXPECT_NE (runTool ({ "sh", "-c", handshake + "-tls1 </dev/null" }).exitCode, 0);
    // A second connection resumes the first one's session from the cache.
    const juce::String session = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("session").getFullPathName();
    // -sess_out saves the TLS 1.2 session, and s_client reports "New" for a full handshake.
    const ToolRun first = runTool ({ "sh", "-c", handshake + "-tls1_2 -sess_out '" + session + "' </dev/null" });
    ASSERT_TRUE (first.output.contains ("New, TLSv1.2")) << first.output;
    // Loading the saved session with -sess_in must give "Reused", which shows the server kept the
    // session in its cache.
    const ToolRun second = runTool ({ "sh", "-c", handshake + "-tls1_2 -sess_in '" + session + "' </dev/null" });
    EXPECT_TRUE (second.output.contains ("Reused, TLSv1.2")) << second.output;
}
