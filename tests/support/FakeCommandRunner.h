#pragma once

#include "release/CommandRunner.h"

#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace varnel::test {

struct CommandCall {
    QString executable;
    QStringList arguments;

    friend bool operator==(const CommandCall&, const CommandCall&) = default;
};

void PrintTo(const CommandCall& call, std::ostream* out);

// An in-process CommandRunning: records every run and answers the runs in order from a queue.
// An answer may throw, as a runner may. A run with no answer left fails the test and throws.
class FakeCommandRunner final : public CommandRunning {
public:
    using Answer = std::function<CommandResult(const CommandCall&)>;

    void answer(CommandResult result);
    void answer(Answer answer);
    const std::vector<CommandCall>& calls() const { return state_->calls; }

    QCoro::Task<CommandResult> run(QString executable, QStringList arguments) const override;

private:
    struct State {
        std::deque<Answer> answers;
        std::vector<CommandCall> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace varnel::test

namespace varnel {
void PrintTo(const CommandResult& result, std::ostream* out);
} // namespace varnel
