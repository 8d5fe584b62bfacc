// site: writes the listing documents of a service tree from a short JSON description. The
// reference service answers a GET of a route with the file at the same relative path under the
// tree, so each document is written at its route.
//
// The description is one object; every member is optional and each kind may be one object or
// an array of them. Members of an entry override the defaults of its document.
//   "catalog":  the catalog document as is, or an array of its entries (schema 1 is added)
//   "releases": {"product": slug, "version": V [, "arch": A]} -> /api/<slug>/release-status/<A>
//   "store":    {"version": V [, "arch": A]}                  -> /v1/store/<A>/current
//   "tavorin":  {"version": V [, "arch": A]}                  -> /v1/tavorin/<A>/current
//   "documents": {route: any JSON, ...}                        -> that JSON at that route
//   "packages", "library": release packages and segments at their routes (SitePackages.cpp)
// A missing "arch" is the device's, "armv7".
#include "Publish.h"
#include "Packaging.h"

#include "client/StoreClient.h"
#include "install/NativeInstall.h"

#include <functional>
#include <stdexcept>

namespace kvopublish
{
namespace
{
using kvostore::object;

// Routes stay inside the tree: absolute, without empty, "." or ".." segments.
juce::File routeFile (const juce::File& tree, const juce::String& route)
{
    const auto segments = juce::StringArray::fromTokens (route.substring (1), "/", "");
    bool inside = route.startsWith ("/") && ! segments.isEmpty();
    for (const auto& segment : segments)
        inside = inside && segment.isNotEmpty() && segment != "." && segment != "..";
    if (! inside)
        throw std::runtime_error ("not a route inside the tree: " + route.toStdString());
    return tree.getChildFile (route.substring (1));
}

void writeDocument (const juce::File& tree, const juce::String& route, const juce::var& document)
{
    const juce::File file = routeFile (tree, route);
    const bool written = file.getParentDirectory().createDirectory().wasOk()
                      && file.replaceWithText (juce::JSON::toString (document, true), false, false, "\n");
    if (! written)
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
}

// The document's defaults in order, then every member of the description entry over them.
juce::var withDefaults (const juce::var& defaults, const juce::var& given)
{
    if (! given.isObject())
        throw std::runtime_error ("not an object: " + juce::JSON::toString (given, true).toStdString());
    juce::var document = defaults;
    for (const auto& member : given.getDynamicObject()->getProperties())
        document.getDynamicObject()->setProperty (member.name, member.value);
    return document;
}

void forEach (const juce::var& kind, const std::function<void (const juce::var&)>& write)
{
    if (kind.isArray())
        for (const auto& one : *kind.getArray())
            write (one);
    else if (! kind.isVoid())
        write (kind);
}

void writeCatalog (const juce::File& tree, const juce::var& catalog)
{
    if (catalog.isVoid())
        return;
    const juce::var document = catalog.isArray() ? object ({ { "schema", 1 }, { "products", catalog } }) : catalog;
    writeDocument (tree, "/plugin-catalog.json", document);
}

void writeReleaseStatus (const juce::File& tree, const juce::var& release)
{
    const juce::var document = withDefaults (
        object ({ { "available", true }, { "schema", 1 }, { "product", "" }, { "arch", kvostore::storeArch() }, { "version", "" } }),
        release);
    writeDocument (tree, "/api/" + document["product"].toString() + "/release-status/" + document["arch"].toString(), document);
}

// The current-version document of the store ("store", product "kvo-store") or the ROM player.
void writeCurrent (const juce::File& tree, const juce::String& family, const juce::String& product, const juce::var& current)
{
    const juce::var document = withDefaults (
        object ({ { "schema", 1 }, { "product", product }, { "arch", kvostore::storeArch() }, { "version", "" } }),
        current);
    writeDocument (tree, "/v1/" + family + "/" + document["arch"].toString() + "/current", document);
}

void writeDocuments (const juce::File& tree, const juce::var& documents)
{
    if (documents.isVoid())
        return;
    if (! documents.isObject())
        throw std::runtime_error ("\"documents\" maps routes to JSON");
    for (const auto& member : documents.getDynamicObject()->getProperties())
        writeDocument (tree, member.name.toString(), member.value);
}
} // namespace

int site (const Arguments& arguments)
{
    if (arguments.size() != 2)
        throw std::runtime_error ("usage: site DESCRIPTION.json TREE");
    const juce::File source = fileArgument (arguments[0]);
    const juce::var description = juce::JSON::parse (source.loadFileAsString());
    if (! description.isObject())
        throw std::runtime_error ("the description is not a JSON object: " + arguments[0]);
    const juce::File tree = fileArgument (arguments[1]);

    writeCatalog (tree, description["catalog"]);
    forEach (description["releases"], [&] (const juce::var& release) { writeReleaseStatus (tree, release); });
    forEach (description["store"], [&] (const juce::var& current) { writeCurrent (tree, "store", kvostore::nativeStore.slug, current); });
    forEach (description["tavorin"], [&] (const juce::var& current) { writeCurrent (tree, "tavorin", kvostore::products[0].slug, current); });
    writeDocuments (tree, description["documents"]);
    writeSitePackages (tree, source.getParentDirectory(), description);
    return 0;
}
} // namespace kvopublish
