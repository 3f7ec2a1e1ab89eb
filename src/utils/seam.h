// A replaceable table of functions (the prompts, the clock, the program
// starter): the program runs with the real one, a unit test installs its own
// for the test's length. Replacement holds the installed table and puts the
// previous one back when it goes, so replacements nest.
#pragma once
#include <utility>

template <typename Table>
class Replacement {
public:
    Replacement(Table& slot, Table replacement) : slot_(slot), saved_(std::exchange(slot, std::move(replacement))) {}
    ~Replacement() { slot_ = std::move(saved_); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

private:
    Table& slot_;
    Table saved_;
};
