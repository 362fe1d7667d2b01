/*
 * Checks UUIDText::isValid: only five hyphen-joined groups of 8, 4, 4, 4 and 12 hexadecimal digits
 * pass, in either case; braces, missing hyphens, a shifted group, a non-hex letter or a wrong
 * digit count fail.
 */
#include "common/UUIDText.h"

#include <QString>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(UUIDTextTest, TakesOnlyFiveHyphenatedHexadecimalGroups) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c", true},
        {"2F1C4A9E-6B3D-4E8F-9A7C-1D2E3F4A5B6C", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"2f1c4a9e6b3d4e8f9a7c1d2e3f4a5b6c", false},
        {"{2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c}", false},
        {"2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6", false},
        {"2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c0", false},
        {"2f1c4a9e6-b3d-4e8f-9a7c-1d2e3f4a5b6c", false},
        {"2f1c4a9g-6b3d-4e8f-9a7c-1d2e3f4a5b6c", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UUIDText::isValid(QString::fromUtf8(c.text)), c.valid) << c.text;
    }
}

} // namespace
} // namespace varnel
