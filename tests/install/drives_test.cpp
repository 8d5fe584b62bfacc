// Drives and install destinations. Mount lines, priorities, markers and "plugin.json" are tables
// of cases; the drive layout of a real MPC (bind mounts of one folder, read-only and no-execution
// mounts, a drive behind a symbolic link, a tmpfs) is built by kvo-sandbox, and the inner tests
// run there on real mounts.
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/client/Sandbox.h"
#include "tests/install/drives_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

using namespace kvostore;
using kvotest::TempFolder;
using kvotest::thrown;

namespace
{
const Product& tavorin = products[0];
const Product& velbo = products[1];
const Product& drovik = products[2];
const Product& pell = products[3];
const Product& ferrow = products[7];

// "folder|issue" of each drive, joined by ";".
std::string summary (const std::vector<Drive>& list)
{
    std::string text;
    for (const Drive& drive : list)
    {
        // Every test that lists drives through summary also checks this invariant on each drive: a
        // drive is writable exactly when it carries no issue text.
        EXPECT_EQ (drive.writable, drive.issue.isEmpty()) << drive.folder.getFullPathName();
        // The separator goes only between entries, so an empty list gives "" and two drives give,
        // for example, "/nvme|;/sdcard|Read-only".
        text += (text.empty() ? "" : ";") + drive.folder.getFullPathName().toStdString() + "|" + drive.issue.toStdString();
    }
    return text;
}

TEST (Drives, PriorityAndName)
{
    struct Case
    {
        const char* folder;
        int priority;
        const char* name;
    };
    // Exact roots get priorities 0 to 4, and both the "-sd" and "-sd2" forms count as an SD card.
    // A folder below a known root, or any other folder under /media, falls to priority 5 and is
    // named by its last path component, so "/nvme/inner" becomes 5 and "inner".
    const Case cases[] = {
        { "/nvme", 0, "Internal NVMe" },
        { "/sdcard", 1, "SD card" },
        { "/media/az01-internal-sd", 1, "SD card" },
        { "/media/az01-internal-sd2", 1, "SD card" },
        { "/media/az01-internal", 2, "Internal storage" },
        { "/media/acvs-content", 3, "Internal storage" },
        { "/storage", 4, "Internal storage" },
        { "/media/az01-internal/x", 5, "x" },
        { "/nvme/inner", 5, "inner" },
        { "/media/STICK", 5, "STICK" },
        { "/media/My Drive", 5, "My Drive" },
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ (drivePriority (juce::File (c.folder)), c.priority) << c.folder;
        EXPECT_EQ (driveName (juce::File (c.folder)), c.name) << c.folder;
    }
}

// Bytes written "\xHH" in a table row, back as bytes.
std::string decodeEscapes (const std::string& text)
{
    // Turns "\xHH" into one byte and copies every other character as it is. For "a\x20b", at i = 1
    // the two characters "20" become byte 32 (a space), i jumps to 4, and the loop's ++i lands on
    // "b".
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The i + 4 bound means two characters must follow "\x"; a shorter tail is copied
        // literally. A non-hex pair makes std::stoi throw, which fails the test.
        const bool escape = text.compare (i, 2, "\\x") == 0 && i + 4 <= text.size();
        bytes += escape ? static_cast<char> (std::stoi (text.substr (i + 2, 2), nullptr, 16)) : text[i];
        // Skipping three characters here, plus the loop's own ++i, moves past all four characters
        // of the escape.
        i += escape ? 3 : 0;
    }
    return bytes;
}

// The table of drive roots that the transaction scripts' tests read too, row by row.
TEST (Drives, SharedDrivePathTable)
{
    // The file is opened in binary mode so that raw bytes in a row, such as a carriage return,
    // reach allowedDrivePath unchanged. Each data row is a verdict, a tab, then the path.
    std::ifstream table (KVO_SOURCE_DIR "/tests/drive-paths.txt", std::ios::binary);
    ASSERT_TRUE (table.is_open());
    int rows = 0;
    for (std::string line; std::getline (table, line);)
    {
        // Blank lines and lines starting with '#' are skipped and do not count as rows.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find ('\t');
        const std::string verdict = line.substr (0, tab);
        // A row without a tab, or with a verdict other than "accept" or "refuse", stops the test
        // here, before substr (tab + 1) is used on it.
        ASSERT_TRUE (tab != std::string::npos && (verdict == "accept" || verdict == "refuse")) << line;
        EXPECT_EQ (allowedDrivePath (decodeEscapes (line.substr (tab + 1))), verdict == "accept") << line;
        ++rows;
    }
    // Guards against a table that opens but yields no rows and so would pass without checking
    // anything.
    EXPECT_GT (rows, 0) << "the table is empty";
}

TEST (Drives, RecognizedInstallation)
{
    TempFolder temp;
    const juce::File target = temp.folder.getChildFile ("install");
    const juce::File json = target.getChildFile ("plugin.json");
    // This manifest is the one the cases accept; the cases that differ from it change one thing
    // each.
    const juce::String valid = R"({"uid": "0x51575456", "version": "1.2.0"})";
    // The manifest outside the install folder is used as the target of the symbolic-link case. A
    // link to a valid file must still be refused.
    const juce::File outside = temp.folder.getChildFile ("outside.json");
    outside.replaceWithText (valid);

    struct Case
    {
        const char* what;
        std::function<void()> write;
        bool recognized;
    };
    // Each helper returns a closure, run later inside the loop. json is captured by reference, and
    // it outlives every case.
    auto text = [&json] (const juce::String& content) { return [&json, content] { json.replaceWithText (content); }; };
    // Replaces the closing brace with spaces and puts the brace back at the end, so the file is
    // exactly size bytes. With a valid manifest of L characters: (L - 1) + (size - L) + 1 = size.
    // The 8192 case is accepted and the 8193 case refused.
    auto padded = [&json, valid] (int size) {
        return [&json, valid, size] { json.replaceWithText (valid.dropLastCharacters (1) + juce::String::repeatedString (" ", size - valid.length()) + "}"); };
    };
    const Case cases[] = {
        { "lower-case prefix", text (valid), true },
        { "upper-case prefix", text (R"({"uid": "0X51575456", "version": "1.2.0"})"), true },
        { "no prefix", text (R"({"uid": "51575456", "version": "1.2.0"})"), false },
        { "another product", text (R"({"uid": "0x51575642", "version": "1.2.0"})"), false },
        { "uid as a number", text (R"({"uid": 51575456, "version": "1.2.0"})"), false },
        { "two-field version", text (R"({"uid": "0x51575456", "version": "1.2"})"), false },
        { "not JSON", text ("uid=0x51575456"), false },
        { "8192 bytes", padded (8192), true },
        { "8193 bytes", padded (8193), false },
        { "binary", [&json] { json.replaceWithData ("\0\xff\x01{", 4); }, false },
        { "link to a valid file", [&json, &outside] { json.deleteFile(); outside.createSymbolicLink (json, true); }, false },
        { "folder", [&json] { json.deleteRecursively(); json.createDirectory(); }, false },
        { "missing", [&json] { json.deleteRecursively(); }, false },
    };
    for (const Case& c : cases)
    {
        // Every case starts from an empty install folder, so nothing one case writes is left for
        // the next.
        target.deleteRecursively();
        target.createDirectory();
        c.write();
        EXPECT_EQ (recognizedInstallation (target, tavorin), c.recognized) << c.what;
    }
    // Writes the valid manifest again so that only the product differs. The manifest is valid for
    // tavorin but must not be recognized for nativeStore.
    text (valid)();
    EXPECT_FALSE (recognizedInstallation (target, nativeStore)) << "the store's own record has no uid";
}

TEST (Drives, InstallPresent)
{
    TempFolder temp;
    const juce::File target = temp.folder.getChildFile ("install");
    const juce::File elsewhere = temp.folder.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    struct Case
    {
        const char* what;
        std::function<void()> make;
        bool present;
    };
    // Writes one file named name inside the install folder. Only "plugin.json" and ".kvo-managed"
    // make an install present.
    auto inside = [&target] (const char* name) { return [&target, name] { target.getChildFile (name).replaceWithText ("x"); }; };
    const Case cases[] = {
        { "nothing", [&target] { target.deleteRecursively(); }, false },
        { "an empty folder", [] {}, false },
        { "the user's files alone", inside ("Mine.preset"), false },
        { "a manifest", inside ("plugin.json"), true },
        { "a marker", inside (".kvo-managed"), true },
        { "a manifest that is a folder", [&target] { target.getChildFile ("plugin.json").createDirectory(); }, true },
        { "a dangling link as marker", [&target] { juce::File ("/nowhere").createSymbolicLink (target.getChildFile (".kvo-managed"), true); }, true },
        { "a file", [&target] { target.deleteRecursively(); target.replaceWithText ("x"); }, true },
        { "a link to a folder", [&] { target.deleteRecursively(); elsewhere.createSymbolicLink (target, true); }, true },
        { "a dangling link", [&target] { target.deleteRecursively(); juce::File ("/nowhere").createSymbolicLink (target, true); }, true },
    };
    // A folder that is empty or holds only the user's files counts as absent. Any other entry at
    // the path counts as present: a file, a link or a dangling link.
    for (const Case& c : cases)
    {
        target.deleteRecursively();
        target.createDirectory();
        c.make();
        EXPECT_EQ (installPresent (target), c.present) << c.what;
    }
}

TEST (Drives, MarkerLines)
{
    TempFolder temp;
    const juce::File file = temp.folder.getChildFile (".kvo-managed");
    struct Case
    {
        const char* what;
        // Because an empty string means "do not write", the missing case deletes the marker and
        // does not test an empty marker file.
        std::string bytes;     // written as the marker unless empty
        juce::StringArray lines;
    };
    // Line feeds, CR LF and lone CRs all end lines. A trailing terminator yields a final empty
    // entry. The stray bytes after the second line are expected back as one empty third entry.
    const Case cases[] = {
        { "line feeds", "51575456\n1.2.0\n", { "51575456", "1.2.0", "" } },
        { "carriage-return line feeds", "51575456\r\n1.2.0\r\n", { "51575456", "1.2.0", "" } },
        { "carriage returns", "51575456\r1.2.0", { "51575456", "1.2.0" } },
        { "stray bytes", std::string ("51575456\n1.2.0\n\x01\xffstray"), { "51575456", "1.2.0", "" } },
        { "missing", "", {} },
    };
    for (const Case& c : cases)
    {
        file.deleteFile();
        if (! c.bytes.empty())
            file.replaceWithData (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (marker (temp.folder), c.lines) << c.what;
    }
    const juce::File elsewhere = temp.folder.getChildFile ("elsewhere");
    elsewhere.replaceWithText ("51575456\n1.2.0\n");
    ASSERT_TRUE (elsewhere.createSymbolicLink (file, true));
    // The marker must be a regular file itself; a link to a well-formed marker gives no lines.
    EXPECT_EQ (marker (temp.folder), juce::StringArray()) << "a link is no marker, whatever it leads to";
    file.deleteFile();
    // Opening a FIFO for reading blocks until a writer appears. If marker opened it that way, this
    // test would hang instead of failing.
    ASSERT_EQ (mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ (marker (temp.folder), juce::StringArray()) << "a FIFO is no marker and must not block";
}

TEST (Drives, CanonicalAndSameDirectory)
{
    TempFolder temp;
    const juce::File real = temp.folder.getChildFile ("real");
    const juce::File other = temp.folder.getChildFile ("other");
    const juce::File link = temp.folder.getChildFile ("link");
    const juce::File file = temp.folder.getChildFile ("file");
    real.createDirectory();
    other.createDirectory();
    file.replaceWithText ("x");
    real.createSymbolicLink (link, true);

    // A path through a symbolic link is not canonical, and a missing path is not canonical either.
    EXPECT_TRUE (canonical (real));
    EXPECT_FALSE (canonical (link));
    EXPECT_FALSE (canonical (temp.folder.getChildFile ("missing")));
    EXPECT_TRUE (sameDirectory (real, juce::File (real.getFullPathName())));
    EXPECT_FALSE (sameDirectory (real, link));
    EXPECT_FALSE (sameDirectory (real, other));
    // sameDirectory accepts only existing directories. A plain file is refused even when compared
    // with itself.
    EXPECT_FALSE (sameDirectory (file, file));
    EXPECT_FALSE (sameDirectory (real, temp.folder.getChildFile ("missing")));
}

TEST (Drives, HostileMountTables)
{
    std::string binary;
    // Builds 4096 bytes of non-text noise as one of the tables.
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char> ((i * 7919) & 0xff);
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "/dev/sda1 /media/usb" + std::to_string (i) + " vfat rw 0 0\n";
    // The tables are: noise, five thousand mount lines, a mount point of 1 MiB, a line holding a
    // NUL, and whitespace alone. The NUL line is built with an explicit length of 32 so the string
    // keeps the NUL and the text after it. Every table is expected to give no drive.
    const std::string tables[] = { binary, many, "/dev/sda1 /media/" + std::string (1 << 20, 'a') + " vfat rw 0 0",
                                   std::string ("/dev/sda1 /media/a\0b vfat rw 0 0", 32), "\n\n\r\r   \n" };
    for (const std::string& table : tables)
        EXPECT_EQ (summary (drivesOf (table)), "") << table.size() << " bytes";
}

// ---- On the simulated MPC ------------------------------------------------------------------

const std::vector<std::string> layout = {
    "drive /nvme",
    "drive /sdcard ro",
    "drive /storage from=/sdcard",
    "drive /media/az01-internal from=/nvme",
    "drive /media/STICK",
    "drive /media/NOEXEC noexec",
    "drive /media/RO ro",
    "drive /media/EMPTY",
    "drive /media/FILE",
    "drive /media/LINKS",
    "drive /media/tmp device=tmpfs",
    "linked /media/hub/usb /nvme",
    "plugin /nvme velbo version=1.2.0",
    "plugin /storage drovik",
    "plugin /nvme pell",
    "plugin /media/STICK pell",
    // What uninstalls that kept the user's files left: folders with neither manifest nor marker.
    "plugin /media/STICK velbo json=none marker=no",
    "plugin /media/STICK ferrow json=none marker=no",
    "plugin /media/NOEXEC ferrow json=none marker=no",
};

TEST (Drives, OnTheSimulatedMpc)
{
    // Runs every DrivesInside test inside kvo-sandbox with the layout above. The DrivesInside
    // tests themselves refuse to run outside it.
    KVO_RUN_IN_SANDBOX (layout, "DrivesInside.*");
}

TEST (DrivesInside, MountLines)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // These folders are created so that a refused mount line cannot be refused merely because its
    // folder is missing.
    for (const char* folder : { "/media/My Drive", "/media/usb", "/media/usb2", "/media/x", "/media/back\\slash", "/media/a\\011b",
                                "/media/a\\012b", "/media/az01-internal-sd2" })
        ASSERT_TRUE (juce::File (folder).createDirectory().wasOk()) << folder;
    // /media/linkdir is a symbolic link to a real folder, and a mount line that names it must be
    // refused.
    ASSERT_TRUE (juce::File ("/media/usb").createSymbolicLink (juce::File ("/media/linkdir"), true));

    struct Case
    {
        const char* table;
        const char* drives;
    };
    // "\040" is the mount-table escape for a space. The backslash, tab and newline escapes are
    // refused. For a repeated mount point the later line wins: tmpfs after vfat gives nothing, and
    // rw after ro gives writable. "ro" anywhere, or no exact "rw", means read-only. "noexecute" is
    // not "noexec". Paths that are not normalized are refused, as are /home and /media themselves.
    // A line missing its option fields, or one with a doubled space, is refused. Both "\r\n" and a
    // lone "\r" end a line.
    const Case cases[] = {
        { "rootfs / rootfs rw 0 0\nproc /proc proc rw,nosuid 0 0\n", "" },
        { "/dev/sda1 /media/My\\040Drive vfat rw,nosuid 0 0", "/media/My Drive|" },
        { "/dev/sda1 /media/back\\134slash vfat rw 0 0", "" },
        { "/dev/sdb1 /media/a\\011b vfat rw 0 0", "" },
        { "/dev/sdb1 /media/a\\012b vfat rw 0 0", "" },
        { "/dev/mmcblk1p1 /sdcard ext4 rw,noexec 0 0", "/sdcard|No execution" },
        { "/dev/sda1 /media/usb vfat ro,relatime 0 0", "/media/usb|Read-only" },
        { "/dev/sda1 /media/usb vfat rw,ro 0 0", "/media/usb|Read-only" },
        { "/dev/sda1 /media/usb vfat relatime 0 0", "/media/usb|Read-only" },
        { "/dev/sda1 /media/usb vfat RW 0 0", "/media/usb|Read-only" },
        { "/dev/sda1 /media/usb vfat rw,noexec,ro 0 0", "/media/usb|Read-only" },
        { "/dev/sda1 /media/usb vfat rw,noexecute 0 0", "/media/usb|" },
        { "tmpfs /media/x tmpfs rw 0 0", "" },
        { "/dev/sda1 /media/usb vfat rw 0 0\ntmpfs /media/usb tmpfs rw 0 0", "" },
        { "tmpfs /media/usb tmpfs rw 0 0\n/dev/sda1 /media/usb vfat rw 0 0", "/media/usb|" },
        { "/dev/sda1 /media/usb vfat ro 0 0\n/dev/sda1 /media/usb vfat rw 0 0", "/media/usb|" },
        { "/dev/sda1 /mnt/ ext4 rw 0 0\n/dev/sda1 /mnt/a/../b ext4 rw 0 0\n/dev/sda1 /mnt//a ext4 rw 0 0", "" },
        { "/dev/sda1 /mnt ext4 rw 0 0\n/dev/sda1 /mnt/. ext4 rw 0 0\n/dev/sda1 /media/usb/ ext4 rw 0 0", "" },
        { "/dev/sda1 /media/usb/.. ext4 rw 0 0\n/dev/sda1 /media/./usb ext4 rw 0 0", "" },
        { "/dev/sda1 /home ext4 rw 0 0\n/dev/sda1 /media ext4 rw 0 0", "" },
        { "/dev/sda1 /media/linkdir vfat rw 0 0\n/dev/sda1 /media/nothing vfat rw 0 0", "" },
        { "/dev/sda1 /nvme ext4\n/dev/sda1  /nvme ext4 rw 0 0", "" },
        { "/dev/a /media/usb x rw 0 0\n/dev/b /storage x rw 0 0\n/dev/c /nvme x rw 0 0\n/dev/d /sdcard x rw 0 0",
          "/nvme|;/sdcard|;/storage|;/media/usb|" },
        { "/dev/a /media/usb2 x rw 0 0\r\n/dev/b /media/az01-internal-sd2 x rw 0 0\r/dev/c /media/usb x rw 0 0",
          "/media/az01-internal-sd2|;/media/usb2|;/media/usb|" },
    };
    for (const Case& c : cases)
        EXPECT_EQ (summary (drivesOf (c.table)), c.drives) << c.table;
}

TEST (DrivesInside, RealMounts)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // Ordered by drive priority. /media/tmp (tmpfs) and /media/hub/usb, reached through a link,
    // are absent.
    EXPECT_EQ (summary (drives()),
               "/nvme|;/sdcard|Read-only;/media/az01-internal|;/storage|;/media/STICK|;/media/NOEXEC|No execution;"
               "/media/RO|Read-only;/media/EMPTY|;/media/FILE|;/media/LINKS|");

    // One folder mounted twice is one copy; through a read-only mount the writable one wins. A
    // folder of the user's files alone is no copy at all.
    ASSERT_TRUE (juce::File ("/media/STICK/VST2 Plugins/KVO - VST - KVO Ferrow/Mine.preset").replaceWithText ("mine"));
    // The drive list is read again after the preset is written, so the check sees it.
    const std::vector<Drive> list = drives();
    EXPECT_EQ (existingTarget (velbo, list).getFullPathName(), "/nvme/VST2 Plugins/KVO - VST - KVO Velbo");
    EXPECT_EQ (existingTarget (drovik, list).getFullPathName(), "/storage/VST2 Plugins/KVO - VST - KVO Drovik");
    // When no copy exists, existingTarget returns an empty File instead of throwing.
    EXPECT_EQ (existingTarget (ferrow, list), juce::File());
    // pell has a recognized copy on both /nvme and /media/STICK, so existingTarget refuses to pick
    // one.
    EXPECT_EQ (thrown ([&] { existingTarget (pell, list); }), "Multiple copies on MPC");
}

TEST (DrivesInside, Destinations)
{
    KVO_INSIDE_SANDBOX_ONLY();
    std::unique_ptr<Store> store (new Store());
    // The store's own folder sits on /media/STICK. That drive is where a product installed nowhere
    // goes when no drive is requested.
    store->moduleFolder = juce::File ("/media/STICK/VST2 Plugins/KVO - VST - Benchbazaar");
    // On /media/FILE, a plain file stands where the VST2 Plugins folder would be.
    ASSERT_TRUE (juce::File ("/media/FILE/VST2 Plugins").replaceWithText ("not a folder"));
    // On /media/LINKS, the VST2 Plugins entry is a symbolic link.
    ASSERT_TRUE (juce::File ("/media/STICK").createSymbolicLink (juce::File ("/media/LINKS/VST2 Plugins"), true));

    struct Case
    {
        const Product& product;
        const char* requested;
        bool createParent;
        const char* result;   // the folder, or the message thrown
    };
    // An installed product goes to its existing copy. Requesting /media/az01-internal, a bind
    // mount of /nvme, still reaches it, while another drive is refused. Read-only, no-execution,
    // tmpfs and linked drives give "No verified plugin drive". createParent decides whether a
    // missing or blocked VST2 Plugins folder can be created or is reported invalid.
    const Case cases[] = {
        { velbo, "", false, "/nvme/VST2 Plugins/KVO - VST - KVO Velbo" },
        { velbo, "/media/az01-internal", true, "/nvme/VST2 Plugins/KVO - VST - KVO Velbo" },
        { velbo, "/media/STICK", true, "Plugin is installed on another drive" },
        { drovik, "", false, "/storage/VST2 Plugins/KVO - VST - KVO Drovik" },
        { pell, "", false, "Multiple copies on MPC" },
        { ferrow, "", false, "/media/STICK/VST2 Plugins/KVO - VST - KVO Ferrow" },
        { ferrow, "/media/STICK", true, "/media/STICK/VST2 Plugins/KVO - VST - KVO Ferrow" },
        { ferrow, "/media/az01-internal", true, "/media/az01-internal/VST2 Plugins/KVO - VST - KVO Ferrow" },
        { ferrow, "/media/RO", true, "No verified plugin drive" },
        { ferrow, "/media/NOEXEC", true, "No verified plugin drive" },
        { ferrow, "/media/tmp", true, "No verified plugin drive" },
        { ferrow, "/media/hub/usb", true, "No verified plugin drive" },
        { ferrow, "/media/LINKS", true, "No verified plugin drive" },
        { ferrow, "/media/FILE", true, "Cannot create VST2 Plugins folder" },
        { ferrow, "/media/FILE", false, "Invalid VST2 Plugins folder" },
        { ferrow, "/media/EMPTY", false, "Invalid VST2 Plugins folder" },
        { ferrow, "/media/EMPTY", true, "/media/EMPTY/VST2 Plugins/KVO - VST - KVO Ferrow" },
    };
    for (const Case& c : cases)
    {
        std::string result;
        const std::string message = thrown ([&] {
            // An empty requested string stands for no requested drive and is passed as a default
            // juce::File.
            result = destination (*store, c.product, c.requested[0] ? juce::File (c.requested) : juce::File(), c.createParent)
                         .getFullPathName()
                         .toStdString();
        });
        // Each case compares either the thrown message or the returned path with its expected
        // result.
        EXPECT_EQ (message.empty() ? result : message, c.result) << c.product.slug << " on '" << c.requested << "'";
    }
    // Even in the EMPTY case with createParent set, destination only returns the product's path.
    // At most the parent folder may have been made.
    EXPECT_FALSE (juce::File ("/media/EMPTY/VST2 Plugins/KVO - VST - KVO Ferrow").exists()) << "the target is never made";

    // With no store drive among the drives, nothing can be located.
    store->moduleFolder = juce::File ("/opt/VST2 Plugins/KVO - VST - Benchbazaar");
    // With the store's folder under /opt, no listed drive holds the store, so destination throws.
    EXPECT_EQ (thrown ([&] { destination (*store, ferrow, {}, false); }), "No verified plugin drive");
}
} // namespace
