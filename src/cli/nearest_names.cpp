/*
 * Ranks known names by how likely the typed word meant them. nearest_names folds case, measures
 * each name with edit_distance, gives the close ones a rank and sorts them, so the cut to max
 * drops the least likely. Nothing is kept between calls.
 */
#include "cli/nearest_names.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace qzbp {

namespace {

char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string folded(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

}  // namespace

size_t edit_distance(std::string_view a_in, std::string_view b_in) {
    const std::string a = folded(a_in), b = folded(b_in);
    // three rows of the optimal-string-alignment table
    std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            // A swap of neighbours costs one step from the row two back: "slient" and "silent" are
            // 1 apart, where substitutions alone would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], before[j - 2] + 1);
        }
        // Rotates the rows: before becomes row i-1 and prev row i, while cur gets stale cells that
        // the next round overwrites.
        before.swap(prev);
        prev.swap(cur);
    }
    return prev[b.size()];
}

std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& names, size_t max) {
    const std::string word = folded(typed);
    if (word.empty()) return {};
    // The limit grows with the word: 3 letters allow 1 edit, 4 allow 2, 8 allow 3.
    const size_t within = std::max<size_t>(1, word.size() / 4 + 1);
    // (rank, distance, name): one edit away first, then names that start
    // with the word, names that hold it, names a few edits away
    std::vector<std::tuple<int, size_t, std::string>> found;
    for (const auto& name : names) {
        const std::string n = folded(name);
        // A name that differs at most in case is left out.
        if (n == word) continue;
        const size_t d = edit_distance(word, n);
        if (d <= 1) found.emplace_back(0, d, name);
        else if (word.size() >= 2 && n.rfind(word, 0) == 0) found.emplace_back(1, d, name);
        else if (word.size() >= 3 && n.find(word) != std::string::npos) found.emplace_back(2, d, name);
        else if (d <= within) found.emplace_back(3, d, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < found.size() && i < max; ++i) out.push_back(std::get<2>(found[i]));
    return out;
}

}  // namespace qzbp
