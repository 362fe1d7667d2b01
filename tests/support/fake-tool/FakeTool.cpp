// A stand-in child process for the command runner's tests: it does what its scenario file says
// (see FakeToolScenario.h). Plain POSIX, so nothing but the scenario decides what it writes.

#include "FakeToolScenario.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Tool errors exit with status 97 and a message on standard error. _Exit skips exit handlers, so
// nothing else runs after the message.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "fake-tool: %s\n", message.c_str());
    std::_Exit(97);
}

// write may take fewer bytes than asked, so the loop resumes at the first unwritten byte until
// every byte is out.
void writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            die("write failed");
        }
        written += static_cast<std::size_t>(count);
    }
}

int streamFd(const std::string& name) {
    if (name == "out") {
        return STDOUT_FILENO;
    }
    if (name == "err") {
        return STDERR_FILENO;
    }
    die("unknown stream " + name);
}

// Skips the blanks after the step's last word and keeps the rest of the line, inner spaces
// included. An empty rest gives an empty string.
std::string restOfLine(std::istringstream& line) {
    std::string rest;
    std::getline(line >> std::ws, rest);
    return rest;
}

// Each blank-separated word is one byte in base 16: "c3 28" gives the two bytes 0xC3 and 0x28. A
// word that is not hexadecimal makes stoi throw, which ends the tool abnormally.
std::string hexBytes(std::istringstream& line) {
    std::string bytes;
    std::string pair;
    while (line >> pair) {
        bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

void writeFile(const std::string& path, const std::string& contents) {
    // Truncates any existing file; only a failed flush is reported.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    if (!file.flush()) {
        die("cannot write " + path);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* scenarioPath = std::getenv(fakeToolScenarioVariable);
    if (scenarioPath == nullptr) {
        die("no scenario named in the environment");
    }
    std::ifstream scenario(scenarioPath);
    if (!scenario) {
        die(std::string("cannot read the scenario ") + scenarioPath);
    }
    std::string text;
    while (std::getline(scenario, text)) {
        std::istringstream line(text);
        std::string step;
        // Blank lines have no step and are skipped.
        if (!(line >> step)) {
            continue;
        }
        if (step == "write") {
            std::string stream;
            std::size_t count = 0;
            // A missing or unreadable count reads as 0, so nothing is written.
            line >> stream >> count;
            writeAll(streamFd(stream), std::string(count, stream == "out" ? 'o' : 'e'));
        } else if (step == "text" || step == "hex") {
            std::string stream;
            line >> stream;
            writeAll(streamFd(stream), step == "text" ? restOfLine(line) : hexBytes(line));
        } else if (step == "args") {
            std::string arguments;
            // The arguments after argv[0], each followed by a newline: arguments a and b give
            // "a\nb\n".
            for (int index = 1; index < argc; ++index) {
                arguments += std::string(argv[index]) + "\n";
            }
            writeFile(restOfLine(line), arguments);
        } else if (step == "marker") {
            // The process id in decimal, with no newline.
            writeFile(restOfLine(line), std::to_string(::getpid()));
        } else if (step == "sleep") {
            long milliseconds = 0;
            line >> milliseconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        } else if (step == "close-output") {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        } else if (step == "signal") {
            int number = 0;
            line >> number;
            // The sanitizers catch some signals; the default action must end the tool.
            ::signal(number, SIG_DFL);
            ::kill(::getpid(), number);
            // Reached only if the signal did not end the process.
            die("still alive after signal " + std::to_string(number));
        } else if (step == "exit") {
            int status = 0;
            line >> status;
            return status;
        } else {
            die("unknown step " + step);
        }
    }
    // Reached after the last step, or at once for an empty scenario.
    return 0;
}
