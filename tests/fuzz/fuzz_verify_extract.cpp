// Arbitrary bytes as a release package, verified into a fresh folder on a scratch drive: every
// failure is one of the store's messages, and nothing appears on the drive outside the folder.
#include "ScratchDrive.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    kvofuzz::verifyOnScratchDrive ([&] (const juce::File& zip) { return zip.replaceWithData (data, size); });
    return 0;
}
