// A removal in a process of its own (tests/product/ProductUninstallerTest.cpp): the kill sweep
// kills it on the way, and the tests of what only another process can have (another user's
// rights, a lower open-file limit, a mount of its own) start it with the options below.
//
//     varnel-removal-helper [--as-owner] [--open-files N] [--bind SOURCE TARGET]
//                           HOME PRODUCT [remove|recover]...
//
// --as-owner: when started as root, become the owner of HOME (its uid, its gid, no other
// groups) before the removal, so that permissions count; refused when HOME belongs to root.
// --open-files N: lower the limit of open files to N.
// --bind SOURCE TARGET: mount SOURCE at TARGET in a mount namespace of the process's own (with a
// user namespace where only that is permitted); the mount ends with the process.
//
// Runs the operations in order (a single removal when none is named) and prints one line for
// each: the result's JSON, or the error as the tests print it. Exits with 0 when all succeeded,
// 1 when one failed, 77 when the system does not permit the namespace or the mount, 2 when
// the arguments or another step of setting up fail.

#include "PrivateMounts.h"
#include "ProductErrorPrinters.h"
#include "product/ProductUninstaller.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr int notPermitted = 77;

[[noreturn]] void setupFailed(const std::string& step, int exitStatus = 2) {
    std::fprintf(stderr, "removal helper: %s: %s\n", step.c_str(), std::strerror(errno));
    std::exit(exitStatus);
}

void becomeOwnerOf(const char* home) {
    if (::geteuid() != 0) {
        return;
    }
    struct stat status {};
    if (::stat(home, &status) != 0) {
        setupFailed("stat of the home");
    }
    if (status.st_uid == 0) {
        errno = EPERM;
        setupFailed("--as-owner with a home that belongs to root");
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(status.st_gid) != 0 ||
        ::setuid(status.st_uid) != 0) {
        setupFailed("dropping to the home's owner");
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: varnel-removal-helper [--as-owner] [--open-files N] "
                         "[--bind SOURCE TARGET] HOME PRODUCT [remove|recover]...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    bool asOwner = false;
    long openFiles = 0;
    const char* bindSource = nullptr;
    const char* bindTarget = nullptr;
    std::size_t index = 0;
    for (; index < arguments.size() && arguments[index].starts_with("--"); ++index) {
        if (arguments[index] == "--as-owner") {
            asOwner = true;
        } else if (arguments[index] == "--open-files" && index + 1 < arguments.size()) {
            openFiles = std::strtol(argv[1 + ++index], nullptr, 10);
        } else if (arguments[index] == "--bind" && index + 2 < arguments.size()) {
            bindSource = argv[1 + ++index];
            bindTarget = argv[1 + ++index];
        } else {
            usage();
        }
    }
    if (arguments.size() < index + 2) {
        usage();
    }
    const char* home = argv[1 + index];
    const QString productId = QString::fromLocal8Bit(argv[2 + index]);
    std::vector<std::string_view> operations(arguments.begin() + long(index) + 2, arguments.end());
    if (operations.empty()) {
        operations.emplace_back("remove");
    }

    // The mount first: the user namespace it may need wants the user the process started as.
    if (bindSource != nullptr) {
        try {
            if (!varnel::test::bindPrivately({{bindSource, bindTarget}})) {
                std::fprintf(stderr, "removal helper: the system permits no private mount\n");
                return notPermitted;
            }
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "removal helper: %s\n", error.what());
            return 2;
        }
    }
    if (asOwner) {
        becomeOwnerOf(home);
    }
    if (openFiles > 0) {
        const rlimit limit{rlim_t(openFiles), rlim_t(openFiles)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            setupFailed("lowering the open-file limit");
        }
    }

    const varnel::ProductUninstaller uninstaller(QString::fromLocal8Bit(home));
    int status = 0;
    for (const std::string_view operation : operations) {
        if (operation != "remove" && operation != "recover") {
            usage();
        }
        try {
            std::cout << (operation == "remove"
                              ? uninstaller.remove(productId).toJSON().dump()
                              : uninstaller.recoverInterruptedSessions(productId).toJSON().dump())
                      << std::endl;
            continue;
        } catch (const varnel::ProductUninstallExecutionError& error) {
            varnel::PrintTo(error, &std::cout);
        } catch (const varnel::ProductUninstallPlanError& error) {
            varnel::PrintTo(error, &std::cout);
        } catch (const std::system_error& error) {
            std::cout << "std::system_error(errno " << error.code().value() << ")";
        } catch (const std::exception& error) {
            std::cout << "removal failed: " << error.what();
        }
        std::cout << std::endl;
        status = 1;
    }
    return status;
}
