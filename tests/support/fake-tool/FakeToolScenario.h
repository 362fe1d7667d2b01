#pragma once

// The environment variable that names the fake tool's scenario file.
inline constexpr const char* fakeToolScenarioVariable = "VARNEL_FAKE_TOOL_SCENARIO";

// A scenario is a text file of steps, one a line, run in order; the tool exits 0 after the last.
//   write out|err <count>     <count> bytes: 'o' on standard output, 'e' on standard error
//   text out|err <text>       the rest of the line, as it stands
//   hex out|err <hex bytes>   raw bytes, for example "c3 28"
//   args <file>               the arguments after the program name, one a line
//   marker <file>             a file holding the tool's process id
//   sleep <milliseconds>
//   close-output              closes standard output and standard error
//   signal <number>           ends the tool by that signal
//   exit <status>
