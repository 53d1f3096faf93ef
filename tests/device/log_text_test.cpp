// Device texts in the log: control characters cannot reach a log line unescaped.
#include "device/log_text.h"

#include <gtest/gtest.h>

#include "device/bringup/feature_list_processing.h"

namespace trlab {
namespace {

TEST(LogTextTest, EscapesControlCharactersAndBackslash) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit length keeps the zero byte inside the string. Doubling the backslash keeps a
    // device's literal \x0A apart from an escaped line feed, and bytes from 0x80 up pass, so UTF-8
    // text stays readable.
    const Case cases[] = {
        {"DEMODS  ", "DEMODS  "},      {"a\nb", "a\\x0Ab"},     {std::string("x\0y", 3), "x\\x00y"},
        {"\x1b[2J", "\\x1B[2J"},       {"del\x7f", "del\\x7F"}, {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}};
    for (const Case& c : cases) {
        EXPECT_EQ(escapeForLog(c.in), c.out);
    }
}

TEST(LogTextTest, FeatureNamesFromTheDeviceAreEscaped) {
    FeatureRecord record;
    record.name = "EVIL\r\nX";
    record.code = 3;
    // No raw line feed may remain, and the next check wants both control characters visible as
    // escapes.
    EXPECT_EQ(describeFeatureRecord(record).find('\n'), std::string::npos);
    EXPECT_NE(describeFeatureRecord(record).find("EVIL\\x0D\\x0AX"), std::string::npos);
}

}  // namespace
}  // namespace trlab
