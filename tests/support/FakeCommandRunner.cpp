#include "FakeCommandRunner.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel::test {

namespace {

QCoro::Task<CommandResult> answerCall(FakeCommandRunner::Answer answer, CommandCall call) {
    co_return answer(call);
}

} // namespace

void PrintTo(const CommandCall& call, std::ostream* out) {
    ::PrintTo(call.executable, out);
    *out << ' ';
    ::PrintTo(call.arguments, out);
}

void FakeCommandRunner::answer(CommandResult result) {
    state_->answers.push_back([result](const CommandCall&) { return result; });
}

void FakeCommandRunner::answer(Answer answer) {
    state_->answers.push_back(std::move(answer));
}

QCoro::Task<CommandResult> FakeCommandRunner::run(QString executable, QStringList arguments) const {
    CommandCall call{std::move(executable), std::move(arguments)};
    state_->calls.push_back(call);
    if (state_->answers.empty()) {
        ADD_FAILURE() << "unexpected run of " << call.executable.toStdString();
        throw std::logic_error("no answer for this run");
    }
    Answer next = std::move(state_->answers.front());
    state_->answers.pop_front();
    return answerCall(std::move(next), std::move(call));
}

} // namespace varnel::test

namespace varnel {

void PrintTo(const CommandResult& result, std::ostream* out) {
    *out << "{status " << result.status << ", output ";
    ::PrintTo(result.standardOutput, out);
    *out << ", error ";
    ::PrintTo(result.standardError, out);
    *out << '}';
}

} // namespace varnel
