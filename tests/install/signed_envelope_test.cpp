// Envelopes made by kvo-publish sign, then forged or malformed one way at a time.
#include "verify_fixtures.h"

#include <functional>

using kvostore::verifySigned;
using kvotest::signedEnvelope;

namespace
{
// The note's text "[{" puts brackets inside a string, so a depth count that also counted brackets
// in strings would misjudge it. Its product and purpose match each case's default product and
// purpose.
const juce::String basePayload =
    R"({"schema":1,"product":"velbo","purpose":"mpc-install-release","files":{"a.txt":"x"},"note":"[{"})";

// A payload of the base identity whose "deep" member opens depth brackets in all.
juce::String nested (int depth)
{
    // The outer object counts as one container and the arrays as the rest. For example, nested (3)
    // gives {…,"deep":[[]]}, three in all. So nested (24) stays within the signed depth and nested
    // (25) goes over it.
    return R"({"schema":1,"product":"velbo","purpose":"mpc-install-release","deep":)"
           + juce::String::repeatedString ("[", depth - 1) + juce::String::repeatedString ("]", depth - 1) + "}";
}

// The build's secret seed with one bit flipped, as a key file.
juce::File neighbourKey (const kvotest::TempFolder& temp)
{
    // Trimmed so that the first character is the seed's first hex digit and no line end is carried
    // into the edit.
    juce::String seed = juce::File (KVO_PUBLISHER_SECRET).loadFileAsString().trim();
    // XOR with 1 flips the lowest bit of the first digit. For example, "a" (10) becomes 11,
    // written back as "b". The digit stays a single character, so the seed keeps its length.
    const int nibble = seed.substring (0, 1).getHexValue32() ^ 1;
    seed = juce::String::toHexString (nibble).getLastCharacters (1) + seed.substring (1);
    temp["neighbour.secret"].replaceWithText (seed + "\n");
    return temp["neighbour.secret"];
}

// Replaces one member of the envelope in place. The envelope must be an object, since
// getDynamicObject gives null for any other var.
void set (juce::var& envelope, const char* member, const juce::var& value)
{
    envelope.getDynamicObject()->setProperty (member, value);
}

// Base64 of size zero bytes. It decodes cleanly but to the wrong length, because a real signature
// decodes to 64 bytes.
juce::String base64Of (int size)
{
    const juce::MemoryBlock bytes ((size_t) size, true);
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

// Turns verifySigned into a string so that each case compares with EXPECT_EQ. A return gives "ok"
// and a std::exception gives its message.
juce::String outcome (const juce::var& envelope, const juce::String& product, const juce::String& purpose, int64_t limit)
{
    try
    {
        verifySigned (envelope, product, purpose, limit);
        return "ok";
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
}
} // namespace

TEST (SignedEnvelope, ForgeriesAndMalformationsEachGetTheirMessage)
{
    kvotest::TempFolder temp;
    const juce::var good = signedEnvelope (basePayload);
    // The payload's UTF-8 byte count. With it, a limit of size passes and size - 1 is refused, so
    // the limit is inclusive.
    const int64_t size = basePayload.getNumBytesAsUTF8();

    // Limit, product and purpose default, so most rows give only a name, an envelope builder and
    // the expected outcome.
    struct Case
    {
        const char* name;
        std::function<juce::var()> envelope;
        const char* expected;
        int64_t limit = 8388608;
        const char* product = "velbo";
        const char* purpose = "mpc-install-release";
    };
    // Wraps an edit into a builder. Each call clones the signed envelope afresh, so no case's edit
    // reaches another case.
    const auto edited = [&] (std::function<void (juce::var&)> edit)
    {
        return [&good, edit]
        {
            // The payload rows edit the nested payload object, so they rely on the clone copying
            // nested objects too and leaving good as signed.
            juce::var copy = good.clone();
            edit (copy);
            return copy;
        };
    };
    // For rows whose signed bytes must themselves differ: the text is signed anew rather than an
    // envelope edited.
    const auto signedText = [] (juce::String text) { return [text] { return signedEnvelope (text); }; };

    // The expected text shows which check refuses a row: the envelope's form, the signature's
    // form, the signature itself, the payload copy or identity, and then the document's depth.
    // "payload copy reordered" passes because the copy is compared by structure, not text.
    // Replacing "o" with "n" changes exactly one bit.
    const Case cases[] = {
        { "as signed", edited ([] (juce::var&) {}), "ok" },
        { "payload exactly at the limit", edited ([] (juce::var&) {}), "ok", size },
        { "payload one byte over the limit", edited ([] (juce::var&) {}), "Missing publisher signature", size - 1 },
        { "algorithm in lower case", edited ([] (juce::var& e) { set (e, "algorithm", "ed25519"); }), "Missing publisher signature" },
        { "no algorithm", edited ([] (juce::var& e) { e.getDynamicObject()->removeProperty ("algorithm"); }), "Missing publisher signature" },
        { "empty payload text", edited ([] (juce::var& e) { set (e, "signed_payload", ""); }), "Missing publisher signature" },
        { "signature of 63 bytes", edited ([] (juce::var& e) { set (e, "signature", base64Of (63)); }), "Invalid publisher signature" },
        { "signature of 65 bytes", edited ([] (juce::var& e) { set (e, "signature", base64Of (65)); }), "Invalid publisher signature" },
        { "signature not Base64", edited ([] (juce::var& e) { set (e, "signature", juce::String::repeatedString ("*", 88)); }), "Invalid publisher signature" },
        { "signature without padding", edited ([] (juce::var& e) { set (e, "signature", e["signature"].toString().trimCharactersAtEnd ("=")); }), "Invalid publisher signature" },
        { "one bit of the payload text", edited ([] (juce::var& e) { set (e, "signed_payload", e["signed_payload"].toString().replace ("velbo", "velbn")); }), "Publisher signature failed" },
        { "signed by a neighbouring key", [&] { return signedEnvelope (basePayload, { "--key", neighbourKey (temp).getFullPathName() }); }, "Publisher signature failed" },
        { "payload copy with a member more", edited ([] (juce::var& e) { e["payload"].getDynamicObject()->setProperty ("extra", 1); }), "Signed release identity mismatch" },
        { "payload copy with a text for a number", edited ([] (juce::var& e) { e["payload"].getDynamicObject()->setProperty ("schema", "1"); }), "Signed release identity mismatch" },
        { "payload copy missing", edited ([] (juce::var& e) { e.getDynamicObject()->removeProperty ("payload"); }), "Signed release identity mismatch" },
        { "payload copy reordered",
          edited ([] (juce::var& e) { set (e, "payload", juce::JSON::parse (R"({"note":"[{","files":{"a.txt":"x"},"purpose":"mpc-install-release","product":"velbo","schema":1})")); }), "ok" },
        { "schema 2", signedText (R"({"schema":2,"product":"velbo","purpose":"mpc-install-release"})"), "Signed release identity mismatch" },
        { "another product", edited ([] (juce::var&) {}), "Signed release identity mismatch", 8388608, "pell" },
        { "another purpose", edited ([] (juce::var&) {}), "Signed release identity mismatch", 8388608, "velbo", "player-integrity" },
        { "nesting 24", signedText (nested (24)), "ok" },
        { "nesting 25", signedText (nested (25)), "Invalid signed document" },
        { "brackets inside a string", signedText (nested (24).replace ("\"deep\"", R"("x":"[[[[{{{{","deep")")), "ok" },
        { "brackets after an escaped quote", signedText (nested (24).replace ("\"deep\"", R"("x":"\"]]]}}}","deep")")), "ok" },
        { "quote after an escaped backslash ends the string", signedText (nested (24).replace ("\"deep\"", R"("x":"\\","y":[0],"deep")")), "ok" },
    };
    // The builders run only here, so the neighbour key file is written only when its row runs.
    for (const auto& c : cases)
        EXPECT_EQ (outcome (c.envelope(), c.product, c.purpose, c.limit), c.expected) << c.name;
}

TEST (SignedEnvelope, EveryFlippedSignatureBitIsRefused)
{
    const juce::var good = signedEnvelope (basePayload);
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, good["signature"].toString()));
    const juce::MemoryBlock signature = decoded.getMemoryBlock();
    // The loop below covers exactly these 64 bytes, so a different length must stop the test.
    ASSERT_EQ (signature.getSize(), 64u);
    for (size_t byte = 0; byte < 64; ++byte)
        for (int bit = 0; bit < 8; ++bit)
        {
            // Each forgery starts from the genuine bytes, so exactly one bit differs.
            juce::MemoryBlock forged (signature);
            static_cast<unsigned char*> (forged.getData())[byte] ^= (unsigned char) (1 << bit);
            juce::var copy = good.clone();
            set (copy, "signature", juce::Base64::toBase64 (forged.getData(), forged.getSize()));
            // Each of the 512 forgeries is still valid Base64 of 64 bytes, so only the signature
            // check itself can refuse it.
            EXPECT_EQ (outcome (copy, "velbo", "mpc-install-release", 8388608), "Publisher signature failed")
                << "byte " << byte << " bit " << bit;
        }
}

TEST (SignedEnvelope, PayloadIsReturnedParsed)
{
    // verifySigned returns the payload parsed, so members are reached directly.
    const juce::var payload = verifySigned (signedEnvelope (basePayload), "velbo", "mpc-install-release", 8388608);
    EXPECT_EQ (payload["files"]["a.txt"].toString(), "x");
}

// kvo-publish writes a character beyond the basic plane as a pair of escapes; read back, the
// pair must give the very UTF-8 bytes that were signed.
TEST (SignedEnvelope, CharactersBeyondTheBasicPlane)
{
    // Decoded from UTF-8, so the string holds one character beyond the basic plane rather than
    // four separate bytes.
    const juce::String smile = juce::String::fromUTF8 ("\xf0\x9f\x98\x80");
    const juce::String payload = R"({"schema":1,"product":"velbo","purpose":"mpc-install-release","note":")" + smile + "\"}";
    const juce::String written = juce::JSON::toString (signedEnvelope (payload), true);
    // The escape digits may be in either case, so both spellings of the surrogate pair are
    // accepted.
    ASSERT_TRUE (written.contains ("\\ud83d\\ude00") || written.contains ("\\uD83D\\uDE00")) << written;
    const std::string bytes = written.toStdString();
    // Read back through the store's own parser from the raw bytes, so the pair must decode to the
    // bytes that were signed.
    EXPECT_EQ (verifySigned (kvostore::parseJson (bytes.data(), bytes.size()), "velbo", "mpc-install-release", 8388608)["note"].toString(), smile);
}

// Signed payloads are read as the service's bodies are, but at most 24 containers deep.
TEST (SignedEnvelope, PayloadDepth)
{
    // Unlike the helper above, there is no outer object here, so nested (24) is 24 arrays.
    const auto nested = [] (int depth) { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    // "[}" mismatches its brackets, and the empty text is refused. In {"a":"\"}, the escaped quote
    // leaves the string open. In {"a":"\\"}, the backslash is itself escaped, so the quote after
    // it ends the string.
    const struct
    {
        juce::String text;
        bool accepted;
    } cases[] = {
        { "{}", true },
        { nested (24), true },
        { nested (25), false },
        { R"({"a":"]]]]"})", true },
        { R"({"a":"\\"})", true },
        { "[}", false },
        { "", false },
        { R"({"a":"\"})", false },
    };
    for (const auto& c : cases)
    {
        juce::var value;
        // Only the accepted flag is checked; the parsed value is not.
        EXPECT_EQ (kvostore::readJson (c.text.toRawUTF8(), c.text.getNumBytesAsUTF8(), kvostore::signedDocumentDepth, value), c.accepted) << c.text;
    }
}

// Member order is ignored. Array order, member sets and the kind of each value all count: string
// against number, 1 against 1.0, true against 1, and an object against an array.
TEST (SignedEnvelope, StructuralEquality)
{
    const struct
    {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        { R"({"a":1,"b":[1,{"c":null}]})", R"({"b":[1,{"c":null}],"a":1})", true },
        { R"({"a":1})", R"({"a":1,"b":2})", false },
        { R"({"a":1,"b":2})", R"({"a":1})", false },
        { R"({"a":"1"})", R"({"a":1})", false },
        { R"({"a":1})", R"({"a":1.0})", false },
        { R"({"a":[1,2]})", R"({"a":[2,1]})", false },
        { R"({"a":{}})", R"({"a":[]})", false },
        { R"({"a":"[1]"})", R"({"a":[1]})", false },
        { R"({"a":true})", R"({"a":1})", false },
    };
    // Both sides are parsed by juce::JSON first, so sameJson compares the parsed values rather
    // than text.
    for (const auto& c : cases)
        EXPECT_EQ (kvostore::sameJson (juce::JSON::parse (c.a), juce::JSON::parse (c.b)), c.same) << c.a << " vs " << c.b;
}
