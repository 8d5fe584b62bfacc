// Fault rules: parsing, matching and the per-rule request counters.
#include "Service.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvoservice
{
namespace
{
// Reads words[index] as a non-negative decimal. A missing word, a sign or any non-digit throws
// with the whole rule line. An empty word passes the digit check and makes std::stoll throw
// instead.
int64_t number (const std::vector<std::string>& words, size_t index, const std::string& line)
{
    if (index >= words.size() || words[index].find_first_not_of ("0123456789") != std::string::npos)
        throw std::runtime_error ("rule needs a number: " + line);

    return std::stoll (words[index]);
}

// Splits a line at whitespace into route, optional "first N", action and arguments. For example,
// "/api/x/package first 2 status 503 {"error": "busy"}" gives first 2, action status, and words
// 503, {"error":, "busy"}.
Rule parseRule (const std::string& line)
{
    std::istringstream in (line);
    Rule rule;
    rule.line = line;
    in >> rule.route;

    std::string word;
    in >> word;

    // After "first N" the next word is read again, so that it becomes the action.
    if (word == "first")
    {
        std::string count;
        in >> count;
        rule.first = number ({ count }, 0, line);
        in >> word;
    }

    rule.action = word;
    std::string argument;
    // Keeps the stream position just after the first argument, so rest holds the remaining text
    // with its own spacing rather than rejoined words.
    std::streampos afterFirst = -1;

    while (in >> argument)
    {
        rule.words.push_back (argument);

        if (rule.words.size() == 1)
            afterFirst = in.tellg();
    }

    if (afterFirst != std::streampos (-1))
    {
        // Spaces after the first argument are skipped, so "status 404  x" gives rest "x". If the
        // line ends with the first argument, rest stays empty.
        const auto start = line.find_first_not_of (' ', static_cast<size_t> (afterFirst));
        rule.rest = start == std::string::npos ? std::string() : line.substr (start);
    }

    // The fewest arguments each action needs. Extra words are kept, and the count of stall is
    // optional.
    static const std::map<std::string, size_t> arguments = {
        { "status", 1 }, { "redirect", 2 }, { "size", 1 }, { "truncate", 1 },
        { "delay", 1 },  { "trickle", 1 },  { "stall", 0 },
    };
    const auto known = arguments.find (rule.action);

    if (rule.route.empty() || known == arguments.end() || rule.words.size() < known->second)
        throw std::runtime_error ("unknown rule: " + line);

    return rule;
}

bool matches (const Rule& rule, const std::string& route)
{
    if (! rule.route.empty() && rule.route.back() == '*')
        return route.compare (0, rule.route.size() - 1, rule.route, 0, rule.route.size() - 1) == 0;

    return route == rule.route;
}

// Later rules overwrite the fields set by earlier ones. Both status and redirect replace the body,
// so the last of them decides it.
void apply (const Rule& rule, Plan& plan)
{
    const auto& words = rule.words;

    if (rule.action == "status")
    {
        plan.status = static_cast<int> (number (words, 0, rule.line));
        plan.replaceBody = true;
        plan.body = rule.rest;
    }
    else if (rule.action == "redirect")
    {
        plan.status = static_cast<int> (number (words, 0, rule.line));
        // words[1] exists because parseRule requires two arguments for redirect.
        plan.location = words[1];
        plan.replaceBody = true;
        plan.body.clear();
    }
    else if (rule.action == "size")
        plan.size = number (words, 0, rule.line);
    else if (rule.action == "truncate")
        plan.truncateAt = number (words, 0, rule.line);
    else if (rule.action == "delay")
        plan.delayMs = static_cast<int> (number (words, 0, rule.line));
    else if (rule.action == "trickle")
        plan.bytesPerSecond = number (words, 0, rule.line);
    else if (rule.action == "stall")
        plan.stallAfter = words.empty() ? 0 : number (words, 0, rule.line);
}

// A file that cannot be opened reads as empty text, which parses to no rules.
std::string readText (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

std::vector<Rule> parseRules (const std::string& text)
{
    std::vector<Rule> rules;
    std::istringstream in (text);

    for (std::string line; std::getline (in, line);)
    {
        // Drops the carriage return of CRLF lines, which would otherwise end the last word of a
        // rule.
        if (! line.empty() && line.back() == '\r')
            line.pop_back();

        const auto start = line.find_first_not_of (" \t");

        // Blank lines and lines whose first non-blank character is '#' are skipped, and leading
        // blanks are removed before parsing.
        if (start != std::string::npos && line[start] != '#')
            rules.push_back (parseRule (line.substr (start)));
    }

    return rules;
}

// The lock is held across reading the file and counting, so each concurrent request is counted
// once and sees one version of the rules. Command-line rules come first, then the file's.
Plan planFor (Faults& faults, const std::string& route)
{
    const std::lock_guard<std::mutex> hold (faults.lock);
    std::vector<Rule> rules = faults.fixed;

    if (! faults.rulesFile.empty())
    {
        const std::string text = readText (faults.rulesFile);

        // A test that rewrites the rules file starts its "first N" counts afresh.
        if (text != faults.lastRulesText)
        {
            // One map holds every counter, so a changed file also restarts the counts of the
            // command-line rules.
            faults.counts.clear();
            faults.lastRulesText = text;
        }

        for (Rule& rule : parseRules (text))
            rules.push_back (std::move (rule));
    }

    Plan plan;

    for (const Rule& rule : rules)
    {
        if (! matches (rule, route))
            continue;

        // Every matching request is counted, including those past the limit. With "first 2", the
        // third match counts 3 and is skipped, while first -1 applies every time.
        const int64_t seen = ++faults.counts[rule.line];

        if (rule.first < 0 || seen <= rule.first)
            apply (rule, plan);
    }

    return plan;
}
} // namespace kvoservice
