/*
 * Expands abbreviated long options ahead of the argument parser and locates the subcommand word.
 * Both public passes rely on walk_section, which tells options, their values and positional words
 * apart using the current parser's OptionTable. expand_option_prefixes walks the global section
 * first, because the word where that walk stops selects the table for the second walk.
 * find_subcommand_index does not expand anything, so it needs arguments that are already expanded.
 */
#include "cli/option_prefix.hpp"

#include <algorithm>

namespace qzbp {

namespace {

bool takes_value(const OptionTable& table, std::string_view name) {
    return std::find(table.value_names.begin(), table.value_names.end(), name) != table.value_names.end();
}

// Walks the words of one parser's section. Calls on_option for every long
// option word (it may rewrite it) and returns the index of the first
// positional word, or args.size().
template <typename OnOption>
size_t walk_section(std::vector<std::string>& args, size_t begin, const OptionTable& table, OnOption&& on_option) {
    for (size_t i = begin; i < args.size(); ++i) {
        std::string& word = args[i];
        if (word == "--") return args.size();
        if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            on_option(word, word.find('='));
            // Only a full name is found in value_names, so the lookup has to follow the rewrite. A
            // word with "=" carries its own value and does not consume the next one.
            const auto eq = word.find('=');  // the word may have been rewritten
            if (eq == std::string::npos && takes_value(table, word)) ++i;
            continue;
        }
        if (word.size() > 1 && word[0] == '-') {
            // short option (or a negative number, which the parser treats as a value)
            if (word.size() == 2 && takes_value(table, word)) ++i;
            continue;
        }
        // A lone "-" also ends up here and counts as positional.
        return i;
    }
    return args.size();
}

}  // namespace

std::string match_long_option(std::string_view typed, const std::vector<std::string>& long_names) {
    std::vector<std::string_view> candidates;
    for (const auto& name : long_names) {
        // An exact name wins even when longer names start with it, wherever it stands in the list.
        if (name == typed) return name;
        if (name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0) candidates.push_back(name);
    }
    if (candidates.empty()) return {};
    if (candidates.size() == 1) return std::string(candidates.front());
    std::string message = "ambiguous option: " + std::string(typed) + " could match ";
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i) message += ", ";
        message += candidates[i];
    }
    throw AmbiguousOptionError(message);
}

std::vector<std::string> expand_option_prefixes(const std::vector<std::string>& args, const OptionTable& top,
                                                const SubcommandTables& subcommands) {
    std::vector<std::string> out = args;
    const OptionTable* table = &top;
    // table is captured by reference, so the same lambda serves the second walk once table points
    // to the subcommand's options. For "--ack=3000" the typed part is "--ack", and "=3000" is put
    // back behind the full name.
    auto expand = [&table](std::string& word, size_t eq) {
        const std::string typed = word.substr(0, eq);
        const std::string full = match_long_option(typed, table->long_names);
        if (!full.empty() && full != typed) word = full + (eq == std::string::npos ? std::string() : word.substr(eq));
    };
    size_t pos = walk_section(out, 0, top, expand);
    if (pos >= out.size()) return out;
    const OptionTable* sub = subcommands ? subcommands(out[pos]) : nullptr;
    if (!sub) return out;  // an unknown word: the parser reports it
    table = sub;
    walk_section(out, pos + 1, *sub, expand);
    return out;
}

int find_subcommand_index(const std::vector<std::string>& args, const OptionTable& top,
                          const SubcommandTables& subcommands) {
    std::vector<std::string> copy = args;
    // With an unexpanded "--ack 3000 info" the walk would not know that "--ack" takes a value and
    // would stop at 3000.
    const size_t pos = walk_section(copy, 0, top, [](std::string&, size_t) {});
    if (pos >= copy.size()) return -1;
    if (!subcommands || !subcommands(copy[pos])) return -1;
    return static_cast<int>(pos);
}

}  // namespace qzbp
