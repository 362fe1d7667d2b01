// The child process of the removal's kill sweep: removes the product from the home folder named
// by its argument. Exits with 0 after a removal, 1 after an error; the sweep kills it on the way.

#include "product/ProductUninstaller.h"

#include <QString>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    try {
        varnel::ProductUninstaller(QString::fromLocal8Bit(argv[1]))
            .remove(QString::fromLocal8Bit(argv[2]));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "removal failed: %s\n", error.what());
        return 1;
    }
}
