// The one reader for JSON from outside the store: strict RFC 8259 through nlohmann's SAX
// parser, which keeps its own stack instead of recursing, building JUCE values as it goes.
// Nothing outside the RFC passes (single quotes, comments, trailing commas, lone surrogates,
// ill-formed UTF-8), surrogate pairs become the UTF-8 that was signed, and nesting stops at the
// caller's depth the moment it is exceeded. JUCE's own parser stays for JSON the store writes.
#include "StoreClient.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace kvostore
{
namespace
{
using Json = nlohmann::json;

// Builds the value bottom-up: a container joins its parent only once it is closed, so no
// value is ever shared between two places while it is being filled.
struct ValueBuilder
{
    size_t depth;                           // most containers open at once
    std::vector<juce::var> open;            // the containers being filled, innermost last
    std::vector<juce::Identifier> names;    // the pending member name of each open object
    juce::var root;                         // the finished document

    bool put (juce::var value)
    {
        if (open.empty())
        {
            root = std::move (value);
            return true;
        }
        juce::var& parent = open.back();
        if (auto* object = parent.getDynamicObject())
            object->setProperty (names.back(), value);
        else
            parent.append (value);
        return true;
    }

    bool enter (juce::var container)
    {
        if (open.size() >= depth)
            return false;
        open.push_back (std::move (container));
        names.emplace_back();
        return true;
    }

    bool leave()
    {
        juce::var done = std::move (open.back());
        open.pop_back();
        names.pop_back();
        return put (std::move (done));
    }

    // JUCE's strings end at a NUL, so text holding one ("\u0000") would not be what was sent.
    static bool storable (const std::string& text)
    {
        return text.find ('\0') == std::string::npos && text.size() <= static_cast<size_t> (std::numeric_limits<int>::max());
    }

    bool null() { return put ({}); }
    bool boolean (bool value) { return put (value); }

    bool number_integer (Json::number_integer_t value)
    {
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
            return put (static_cast<int> (value));
        return put (static_cast<juce::int64> (value));
    }

    bool number_unsigned (Json::number_unsigned_t value)
    {
        if (value <= static_cast<Json::number_unsigned_t> (std::numeric_limits<juce::int64>::max()))
            return number_integer (static_cast<Json::number_integer_t> (value));
        return put (static_cast<double> (value));
    }

    bool number_float (Json::number_float_t value, const std::string&)
    {
        return std::isfinite (value) && put (value);
    }

    bool string (std::string& text)
    {
        return storable (text) && put (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    }

    bool binary (Json::binary_t&) { return false; }
    bool start_object (std::size_t) { return enter (juce::var (new juce::DynamicObject())); }
    bool end_object() { return leave(); }
    bool start_array (std::size_t) { return enter (juce::var (juce::Array<juce::var>())); }
    bool end_array() { return leave(); }

    // The store reads no empty member name, and JUCE has no identifier for one.
    bool key (std::string& name)
    {
        if (name.empty() || ! storable (name))
            return false;
        names.back() = juce::Identifier (juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())));
        return true;
    }

    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};
} // namespace

bool readJson (const char* text, size_t size, int depth, juce::var& value)
{
    // The gate for every outside byte: JUCE walks malformed UTF-8 past the end of its buffer.
    if (size == 0 || depth < 1 || ! validUtf8 (text, size))
        return false;
    ValueBuilder builder { static_cast<size_t> (depth), {}, {}, {} };
    try
    {
        if (! Json::sax_parse (text, text + size, &builder, Json::input_format_t::json, true, false))
            return false;
    }
    catch (const Json::exception&)
    {
        return false;
    }
    value = std::move (builder.root);
    return true;
}

juce::var parseJson (const char* text, size_t size, int depth)
{
    juce::var value;
    return readJson (text, size, depth, value) ? value : juce::var();
}
} // namespace kvostore
