// The bracket scan on untrusted bytes: it never reads past the text, and whatever it accepts
// the recursive parser can take without exhausting the stack.
#include "client/StoreClient.h"
#include "install/Packages.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*> (data);
    if (kvostore::boundedJson (text, size) && juce::CharPointer_UTF8::isValidString (text, (int) size))
        juce::JSON::parse (juce::String::fromUTF8 (text, (int) size));
    return 0;
}
