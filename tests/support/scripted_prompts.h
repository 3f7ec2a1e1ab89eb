// Prompts answered from a script, as piped input would answer them: each
// prompt is printed as it is (a password prompt too, as without a terminal),
// recorded, and answered with the script's next line. When the script has run
// out, the source says so as the terminal does at end of input.
#pragma once
#include <string>
#include <vector>

#include "utils/console.h"
#include "utils/failure.h"
#include "utils/prompt.h"

namespace testsupport {

class ScriptedPrompts {
public:
    explicit ScriptedPrompts(std::vector<std::string> answers)
        : answers_(std::move(answers)), install_(PromptSource{answerer(), answerer()}) {}

    // The prompts shown so far, in order.
    const std::vector<std::string>& asked() const { return asked_; }
    // The answers not used yet.
    size_t left() const { return answers_.size() - next_; }

private:
    std::function<std::string(const std::string&)> answerer() {
        return [this](const std::string& prompt) {
            printRaw(prompt);
            asked_.push_back(prompt);
            if (next_ == answers_.size()) throw InputEnded{};
            return answers_[next_++];
        };
    }

    std::vector<std::string> answers_;
    size_t next_ = 0;
    std::vector<std::string> asked_;
    ScopedPromptSource install_;
};

}  // namespace testsupport
