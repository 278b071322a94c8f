#pragma once
// Console confirmation prompts. Both read one line from `in` (standard input
// by default) after writing an input prompt to `out`; a refusal throws a
// plain qzbp::Error without a message. End of input also refuses (after
// raising a pending user interrupt).
#include <iostream>
#include <optional>
#include <string>

namespace qzbp {

// With `sure`: anything but exactly `sure` refuses. Without: an answer not
// starting with "y" or "Y" refuses.
void sure_input(const std::optional<std::string>& prompt = std::nullopt,
                const std::optional<std::string>& sure = std::nullopt, std::istream& in = std::cin,
                std::ostream& out = std::cout);

// Asks until the answer decides: with `sure`, exactly `sure` continues and
// "exit" refuses; without, "y"/"Y" first continues and "n"/"N" first refuses.
void sure_input_cycle(const std::optional<std::string>& prompt = std::nullopt,
                      const std::optional<std::string>& sure = std::nullopt, std::istream& in = std::cin,
                      std::ostream& out = std::cout);

}  // namespace qzbp
