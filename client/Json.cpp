// The one reader for JSON from outside the store: strict RFC 8259 through nlohmann's SAX
// parser, which keeps its own stack instead of recursing, building JUCE values from its events.
// Nothing outside the RFC passes (single quotes, comments, trailing commas, lone surrogates,
// ill-formed UTF-8), surrogate pairs become the UTF-8 that was signed, and nesting stops at the
// caller's depth the moment it is exceeded. JUCE's own parser stays for JSON the store writes.
#include "StoreClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

namespace kvostore
{
namespace
{
using Json = nlohmann::json;
using Pairs = juce::Array<juce::NamedValueSet::NamedValue>;

// NamedValueSet adds a name only after comparing it with every name it holds, so an object filled
// one member at a time costs the square of its size. Its one member is the array of pairs, and a
// standard-layout class shares its address with its first member: objects are filled through it.
static_assert (std::is_standard_layout_v<juce::NamedValueSet> && sizeof (juce::NamedValueSet) == sizeof (Pairs));

Pairs& pairsOf (juce::DynamicObject& object)
{
    return *reinterpret_cast<Pairs*> (&object.getProperties());
}

// A member read but not yet named: `name` is the place of its name among the document's
// distinct names, in order of first reading.
struct Member
{
    uint32_t name;
    juce::var value;
};

// An open container: an array takes its values at once, an object's members wait in `pending`.
struct Open
{
    juce::var container;
    size_t firstMember = 0;   // where its members start in `pending`
    size_t members = 0;       // members read so far, repeated names included
    uint32_t name = 0;        // the name of the member whose value comes next
};

// A closed object and where its members lie in `closed`.
struct Closed
{
    juce::DynamicObject* object;
    size_t first;
    size_t count;
};

// Builds the value bottom-up: a container joins its parent only once it is closed, so no value is
// ever shared between two places while it is being filled. Member names become identifiers, and
// objects get their members, only once the whole text has been read (`finish`): JUCE keeps every
// identifier in one sorted list, and names added in ascending order go in at its end.
struct ValueBuilder
{
    size_t depth;                        // most containers open at once
    std::vector<Open> open;                  // the containers being filled, innermost last
    std::map<std::string, uint32_t> names;   // each distinct member name and its place
    std::vector<Member> pending;             // the members of the open objects, innermost last
    std::vector<Member> closed;              // the members of the closed objects
    std::vector<Closed> objects;             // the closed objects, each after the objects it holds
    size_t values = 0;                       // values read, containers included
    juce::var root;                          // the finished document
    const std::atomic<bool>* cancel;         // ends the reading when raised; may be null

    bool put (juce::var value)
    {
        if (++values > jsonValueLimit)
            return false;
        // A release manifest takes a while on the device: closing the plugin must not wait for it.
        if (cancel != nullptr && values % 4096 == 0 && cancel->load())
            return false;
        if (open.empty())
        {
            root = std::move (value);
            return true;
        }
        Open& parent = open.back();
        if (parent.container.isArray())
            parent.container.append (value);
        else
            pending.push_back ({ parent.name, std::move (value) });
        return true;
    }

    bool enter (juce::var container)
    {
        if (open.size() >= depth)
            return false;
        open.push_back ({ std::move (container), pending.size() });
        return true;
    }

    bool leave()
    {
        Open done = std::move (open.back());
        open.pop_back();
        if (auto* object = done.container.getDynamicObject())
        {
            const size_t count = pending.size() - done.firstMember;
            objects.push_back ({ object, closed.size(), count });
            std::move (pending.begin() + static_cast<std::ptrdiff_t> (done.firstMember), pending.end(), std::back_inserter (closed));
            pending.resize (done.firstMember);
        }
        return put (std::move (done.container));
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
        Open& object = open.back();
        if (name.empty() || ! storable (name) || ++object.members > jsonMemberLimit)
            return false;
        // A tree keeps each look-up at a logarithm of the names, whatever names the text chose.
        auto at = names.lower_bound (name);
        if (at == names.end() || at->first != name)
            at = names.emplace_hint (at, std::move (name), static_cast<uint32_t> (names.size()));
        object.name = at->second;
        return true;
    }

    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // One identifier per distinct name, listed by its place, made in ascending order of the names.
    std::vector<juce::Identifier> identifiers() const
    {
        std::vector<juce::Identifier> made (names.size());
        if (made.empty())
            return made;
        // Unused names of documents read before would each have to move up to make room.
        juce::StringPool::getGlobalPool().garbageCollect();
        for (const auto& [name, place] : names)
            made[place] = juce::Identifier (juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())));
        return made;
    }

    // Gives every object its members in reading order; a repeated name keeps its first place and
    // takes its last value, as setting one property after another would.
    void finish()
    {
        const std::vector<juce::Identifier> made = identifiers();
        // Where each name sits in the object being filled, valid while `owner` is that object.
        std::vector<size_t> owner (made.size(), objects.size());
        std::vector<int> place (made.size());
        for (size_t o = 0; o < objects.size(); ++o)
        {
            Pairs& pairs = pairsOf (*objects[o].object);
            pairs.ensureStorageAllocated (static_cast<int> (objects[o].count));
            for (size_t i = objects[o].first; i < objects[o].first + objects[o].count; ++i)
            {
                const uint32_t name = closed[i].name;
                if (owner[name] == o)
                {
                    pairs.getReference (place[name]).value = std::move (closed[i].value);
                    continue;
                }
                owner[name] = o;
                place[name] = pairs.size();
                pairs.add ({ made[name], std::move (closed[i].value) });
            }
        }
    }
};
} // namespace

bool readJson (const char* text, size_t size, int depth, juce::var& value, const std::atomic<bool>* cancel)
{
    // The gate for every outside byte: JUCE walks malformed UTF-8 past the end of its buffer.
    if (size == 0 || depth < 1 || ! validUtf8 (text, size))
        return false;
    ValueBuilder builder { static_cast<size_t> (depth), {}, {}, {}, {}, {}, 0, {}, cancel };
    try
    {
        if (! Json::sax_parse (text, text + size, &builder, Json::input_format_t::json, true, false))
            return false;
    }
    catch (const Json::exception&)
    {
        return false;
    }
    builder.finish();
    value = std::move (builder.root);
    return true;
}

juce::var parseJson (const char* text, size_t size, int depth, const std::atomic<bool>* cancel)
{
    juce::var value;
    return readJson (text, size, depth, value, cancel) ? value : juce::var();
}
} // namespace kvostore
