#pragma once
// Suggestions for a misspelt name: the known names closest to what was typed.
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

// Edit distance of two words counting insertions, deletions, substitutions
// and swaps of two neighbouring letters as one step each; letters compared
// without regard to case.
size_t edit_distance(std::string_view a, std::string_view b);

// Up to `max` of `names` that `typed` most likely meant, best first: names
// that start with it, then names that hold it, then names within a few edits
// (one for every four letters typed, at least one). Ties go by the distance,
// then alphabetically. Nothing when no name is close.
std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& names, size_t max = 3);

}  // namespace qzbp
