// kvo-service: the reference HTTPS service over a service tree, with fault injection for tests.
// The tree layout and the rules format are described at the top of main.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvoservice
{
// One fault rule: a route pattern, an optional "first N" count and one action.
struct Rule
{
    std::string line;                 // the rule as written; keys its request counter
    std::string route;                // exact route, "PREFIX*" for a prefix, or "*" for every route
    int64_t first = -1;               // applies to the first N matching requests only; -1 for all
    std::string action;               // status, redirect, size, truncate, delay, trickle, stall
    std::vector<std::string> words;   // the action's arguments
    std::string rest;                 // the text after the action's first argument (status body)
};

// What the matching rules make of one answer; unset fields leave the tree's answer alone.
struct Plan
{
    int status = 0;                   // replaces the tree's status when not 0
    bool replaceBody = false;         // the body is `body` instead of the tree's file
    std::string body;                 // replacement body
    std::string location;             // Location header of a redirect
    int64_t size = -1;                // body cut or padded with spaces to this many bytes
    int64_t truncateAt = -1;          // full length announced, connection dropped after this many bytes
    int delayMs = 0;                  // wait before answering
    int64_t bytesPerSecond = 0;       // trickle rate of the body; 0 for full speed
    int64_t stallAfter = -1;          // bytes sent before the body stops flowing; -1 for none
};

// The rules in force: fixed ones from the command line and the rules file read at each request.
struct Faults
{
    std::vector<Rule> fixed;                  // --rule arguments
    std::string rulesFile;                    // --rules FILE, may be empty
    std::mutex lock;                          // guards the members below
    std::string lastRulesText;                // counters restart when the file's text changes
    std::map<std::string, int64_t> counts;    // matching requests so far, per rule line
};

// Parses rule lines; "#" starts a comment line. Throws on a malformed rule.
std::vector<Rule> parseRules (const std::string& text);

// The plan for one request of route, counting it against every "first N" rule it matches.
Plan planFor (Faults& faults, const std::string& route);
} // namespace kvoservice
