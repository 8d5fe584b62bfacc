// How an uninstall sorts an install folder into the store's files and the user's, whatever state
// the install's own file list is in: a sound list decides by content; without a sound one only the
// plugin's discovery file and the store's records go, and everything else stays; a list that is a
// link makes the folder one the store does not plan around.
#include "install/NativeInstall.h"
#include "drives_helpers.h"

#include <gtest/gtest.h>

namespace
{
using kvotest::TempFolder;

// The names in checksum lines, joined by commas.
juce::String names (const juce::StringArray& lines)
{
    juce::StringArray out;
    for (const auto& line : lines)
        out.add (line.substring (66));
    return out.joinIntoString (",");
}

TEST (UninstallPlan, EveryStateOfTheFileList)
{
    struct Case
    {
        const char* list;            // how ".kvo-files" stands
        const char* removed;         // the files the plan removes
        const char* kept;            // the files that stay
        bool unrecorded;
    };
    const Case cases[] = {
        { "sound", ".kvo-files,.kvo-managed,kvo_x.so,plugin.json", "Presets/Init.fxp,Presets/mine.fxp", false },
        { "missing", ".kvo-managed,plugin.json", "Presets/Init.fxp,Presets/mine.fxp,kvo_x.so", true },
        { "link", "", "", false },
        { "crlf", ".kvo-files,.kvo-managed,plugin.json", "Presets/Init.fxp,Presets/mine.fxp,kvo_x.so", true },
        { "damaged", ".kvo-files,.kvo-managed,plugin.json", "Presets/Init.fxp,Presets/mine.fxp,kvo_x.so", true },
        { "no final line feed", ".kvo-files,.kvo-managed,plugin.json", "Presets/Init.fxp,Presets/mine.fxp,kvo_x.so", true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.list);
        TempFolder temp;
        const juce::File target = temp["KVO - VST - KVO Velbo"];
        ASSERT_TRUE (target.getChildFile ("Presets").createDirectory());
        target.getChildFile ("plugin.json").replaceWithText ("{\"uid\": \"0x51575642\", \"version\": \"1.0.0\"}");
        target.getChildFile ("kvo_x.so").replaceWithText ("module");
        target.getChildFile ("Presets/Init.fxp").replaceWithText ("factory");
        juce::String list;
        for (const char* name : { "plugin.json", "kvo_x.so", "Presets/Init.fxp" })
            list << kvostore::checksumLine (kvostore::fileSha256 (target.getChildFile (name)), name) << "\n";
        target.getChildFile ("Presets/Init.fxp").replaceWithText ("edited");
        target.getChildFile ("Presets/mine.fxp").replaceWithText ("mine");
        target.getChildFile (".kvo-managed").replaceWithText ("51575642\n1.0.0\n");
        const juce::File record = target.getChildFile (".kvo-files");
        const auto write = [] (const juce::File& file, const juce::String& text) { file.replaceWithText (text, false, false, nullptr); };
        const juce::String state (c.list);
        if (state == "sound")
            write (record, list);
        else if (state == "link")
        {
            write (temp["list"], list);
            ASSERT_TRUE (temp["list"].createSymbolicLink (record, true));
        }
        else if (state == "crlf")
            write (record, list.replace ("\n", "\r\n"));
        else if (state == "damaged")
            write (record, list + "not a line\n");
        else if (state == "no final line feed")
            write (record, list.trimEnd());

        kvostore::Removal plan;
        const std::string error = kvotest::thrown ([&] { plan = kvostore::installedFiles (target, {}, std::atomic<bool> { false }); });
        if (state == "link")
        {
            // a link in the folder is never planned around: the uninstall is refused and nothing goes
            EXPECT_EQ (error, "Installed plugin could not be verified");
            continue;
        }
        EXPECT_EQ (error, "");
        EXPECT_EQ (names (plan.checksums), juce::String (c.removed));
        EXPECT_EQ (names (plan.kept), juce::String (c.kept));
        EXPECT_EQ (plan.unrecorded, c.unrecorded);
    }
}
} // namespace
