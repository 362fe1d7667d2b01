#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varnel::test {

// Binds each source (a file or a folder) over its target in a mount namespace of the calling
// process's own: the process and the children it starts later see other files at those paths,
// and the mounts end with them. Where the system refuses a mount namespace to this user, a user
// namespace that maps the user to root inside it comes with it, which needs a process of one
// thread (a child just forked or started). False when the system permits no such namespace or
// mount; std::system_error, naming the step, for any other failure.
bool bindPrivately(const std::vector<std::pair<std::string, std::string>>& mounts);

} // namespace varnel::test
