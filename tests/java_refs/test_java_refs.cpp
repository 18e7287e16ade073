// A Java reference's number, as the binding writes it and the IO stack
// reads it back, at the build's word size.
#include "io/zuq_java_refs.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace {

jobject ref_of(uintptr_t value)
{
    return reinterpret_cast<jobject>(value);
}

// Every value a reference of this word size may take, the top bit set
// among them, comes back as itself from positive decimal text.
TEST(JavaRefs, TextRoundTripAtTheWordSize)
{
    std::vector<uintptr_t> values = {1, 0x1f2d, 0x7fffffff, uintptr_t(0x80000000u), uintptr_t(0x80000004u),
                                     uintptr_t(0xfffffffcu), UINTPTR_MAX};
    if (sizeof(uintptr_t) > 4)
        values.push_back(uintptr_t(1) << (8 * sizeof(uintptr_t) - 1));
    for (uintptr_t value : values) {
        SCOPED_TRACE(value);
        char text[ZUQIO_JAVA_REF_TEXT_SIZE];
        zuqio_java_ref_format(ref_of(value), text, sizeof(text));
        EXPECT_EQ(std::string(text), std::to_string(value));
        EXPECT_EQ(zuqio_java_ref_parse(text), ref_of(value));
    }
}

TEST(JavaRefs, TextThatNamesNoReference)
{
    const std::string beyond = sizeof(uintptr_t) > 4 ? "18446744073709551616" : "4294967296";
    const std::string wraps = sizeof(uintptr_t) > 4 ? "36893488147419103233" : "8589934593";  // 2^(n+1) + 1
    for (const std::string &text : {std::string(""), std::string("0"), std::string("-5"), std::string("+5"),
                                    std::string("12a"), std::string(" 12"), std::string("12 "), beyond, wraps}) {
        EXPECT_EQ(zuqio_java_ref_parse(text.c_str()), nullptr) << "\"" << text << "\"";
    }
    EXPECT_EQ(zuqio_java_ref_parse(nullptr), nullptr);
}

}  // namespace
