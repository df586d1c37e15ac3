// The exported lifecycle functions: capabilities, create, destroy and the
// message-buffer protocol.
#include <cfenv>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zek_full_renderer.h"

namespace {

// Drives the capability, version, create and destroy exports, checking result codes along with
// what each call wrote or left alone. Buffers are filled with a known byte beforehand so that an
// unwanted write shows. Creates that differ only in their input are rows of one table, while the
// separate tests cover pointers, buffer capacities and rounding modes. The rounding mode belongs
// to the thread, so a test that changes it restores it before checking results.
const char kArgumentMessage[] = "source must be 1..262144 bytes; profile 0/1; handle must be empty";

TEST(Capabilities, FillsEightWordsOnlyWithRoom) {
    zek_capabilities caps;
    EXPECT_EQ(zek_renderer_capabilities(nullptr, 32), 1);
    std::memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(zek_renderer_capabilities(&caps, 31), 1);
    EXPECT_EQ(caps.abi_version, 0xABABABABu); // nothing written
    // Exactly 32 bytes are written even when the caller offers more room.
    unsigned char buffer[40];
    std::memset(buffer, 0xCD, sizeof buffer);
    // Offers 40 bytes for a 32-byte record, so buffer[32] is the first byte that must keep its
    // fill.
    ASSERT_EQ(zek_renderer_capabilities(reinterpret_cast<zek_capabilities*>(buffer), 40), 0);
    EXPECT_EQ(buffer[32], 0xCD);
    std::memcpy(&caps, buffer, sizeof caps);
    // The words stand in field order. fp_environment_ok has to be 1, so this comparison also needs
    // round-to-nearest in force.
    const uint32_t expected[8] = {1, 4503, 1, 3, 1024, 262144, 16384, 1};
    EXPECT_EQ(std::memcmp(&caps, expected, sizeof expected), 0);
}

TEST(Capabilities, ReportsTheRoundingModeAtCallTime) {
    zek_capabilities caps;
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // The result is kept in a variable so that the mode can be restored before anything is
    // checked.
    int32_t result = zek_renderer_capabilities(&caps, sizeof caps);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(caps.fp_environment_ok, 0u);
    // A second call under the restored mode shows that the answer is worked out anew and not
    // remembered.
    ASSERT_EQ(zek_renderer_capabilities(&caps, sizeof caps), 0);
    EXPECT_EQ(caps.fp_environment_ok, 1u);
}

TEST(Version, IsTheFixedString) {
    EXPECT_STREQ(zek_renderer_version(),
                 "Quillmark full R45c renderer 20260930 + Tamberlon optimizations; procedural trig "
                 "20261112 (prepared scenes; bounded surfaces; f1 raster)");
}

// One row of the table. The name becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores.
struct CreateCase {
    const char* name;
    std::string source;
    uint32_t profile;
    int32_t revision;
    int32_t result;
    const char* message;
};

class CreateTable : public testing::TestWithParam<CreateCase> {};

// The rows pair each limit with the value just past it. 262144 spaces are accepted and 262145 give
// 1, an argument error; under profile 1, 16384 are accepted and 16385 give 2, a rejection.
TEST_P(CreateTable, ResultAndMessage) {
    const CreateCase& c = GetParam();
    zek_scene* scene = nullptr;
    char message[300];
    int32_t result = zek_scene_create_revision(c.source.data(), c.source.size(), c.profile,
                                               c.revision, &scene, message, sizeof message);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(message, c.message);
    // The handle is filled exactly when the result is 0.
    EXPECT_EQ(scene == nullptr, c.result != 0);
    zek_scene_destroy(&scene);
    EXPECT_EQ(scene, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, CreateTable,
    testing::Values(
        CreateCase{"header_only", "V3", 0, 4503, 0, ""},
        CreateCase{"comment_only_icon", "V3 // nothing", 1, 4502, 0, ""},
        CreateCase{"largest_source", std::string(262144, ' '), 0, 4503, 0, ""},
        CreateCase{"source_too_long", std::string(262145, ' '), 0, 4503, 1, kArgumentMessage},
        CreateCase{"profile_two", "V3", 2, 4503, 1, kArgumentMessage},
        CreateCase{"icon_limit", std::string(16385, ' '), 1, 4503, 2,
                   "source exceeds the profile's size limit"},
        CreateCase{"icon_at_limit", std::string(16384, ' '), 1, 4503, 0, ""},
        CreateCase{"unknown_revision", "V3", 0, 4501, 2, "unknown grammar revision 4501"},
        CreateCase{"lexical_error", "V3 'x", 0, 4503, 2, "banned character outside a comment"}),
    [](const testing::TestParamInfo<CreateCase>& p) { return std::string(p.param.name); });

TEST(Create, ArgumentChecksAreOneTest) {
    char message[200];
    zek_scene* scene = nullptr;
    EXPECT_EQ(zek_scene_create("V3", 0, 0, &scene, message, sizeof message), 1);
    EXPECT_STREQ(message, kArgumentMessage);
    EXPECT_EQ(zek_scene_create(nullptr, 2, 0, &scene, message, sizeof message), 1);
    EXPECT_EQ(zek_scene_create("V3", 2, 0, nullptr, message, sizeof message), 1);
    // A handle that is not empty is refused and left alone.
    zek_scene* taken = reinterpret_cast<zek_scene*>(message);
    // The message buffer's address merely serves as a non-null handle. The call may write its
    // message there, so only the pointer value is compared afterwards.
    EXPECT_EQ(zek_scene_create("V3", 2, 0, &taken, message, sizeof message), 1);
    EXPECT_EQ(taken, reinterpret_cast<zek_scene*>(message));
}

TEST(Create, SourceNeedNotOutliveTheCall) {
    char source[] = "V3 // a comment";
    zek_scene* scene = nullptr;
    ASSERT_EQ(zek_scene_create(source, std::strlen(source), 0, &scene, nullptr, 0), 0);
    // Overwrites the text but keeps the terminator, while the scene is still alive and yet to be
    // destroyed.
    std::memset(source, '!', sizeof source - 1);
    zek_scene_destroy(&scene);
}

TEST(Create, UnsupportedRoundingModeIsARejection) {
    zek_scene* scene = nullptr;
    char message[200];
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    int32_t result = zek_scene_create("V3", 2, 0, &scene, message, sizeof message);
    std::fesetround(FE_TONEAREST);
    // The arguments are valid, so an unsuitable environment counts as a rejection, 2, and not as
    // an argument error, 1.
    EXPECT_EQ(result, 2);
    EXPECT_STREQ(message,
                 "unsupported floating-point environment (binary64 nearest-even, no contraction "
                 "required)");
}

TEST(MessageBuffer, CapacityZeroOneAndTruncating) {
    zek_scene* scene = nullptr;
    char message[8];
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(zek_scene_create("V3", 0, 0, &scene, message, 0), 1);
    EXPECT_EQ(message[0], 'x'); // capacity 0: untouched
    // A null buffer must be left alone even though the stated capacity is 100.
    EXPECT_EQ(zek_scene_create("V3", 0, 0, &scene, nullptr, 100), 1);
    // A capacity of 1 has room for the terminator alone.
    EXPECT_EQ(zek_scene_create("V3", 0, 0, &scene, message, 1), 1);
    EXPECT_EQ(message[0], '\0');
    EXPECT_EQ(message[1], 'x');
    std::memset(message, 'x', sizeof message);
    // Five bytes hold the first four characters of the message and the terminator, hence "sour".
    EXPECT_EQ(zek_scene_create("V3", 0, 0, &scene, message, 5), 1);
    EXPECT_STREQ(message, "sour");
    EXPECT_EQ(message[5], 'x'); // nothing past the capacity
    // Success clears the buffer.
    std::memset(message, 'x', sizeof message);
    // This create can succeed only because the four failed ones above left the handle null.
    ASSERT_EQ(zek_scene_create("V3", 2, 0, &scene, message, sizeof message), 0);
    EXPECT_STREQ(message, "");
    zek_scene_destroy(&scene);
}

TEST(Destroy, NullAndRepeatedAreHarmless) {
    // No handle address at all; the next destroy gets the address of a null handle instead.
    zek_scene_destroy(nullptr);
    zek_scene* scene = nullptr;
    zek_scene_destroy(&scene);
    ASSERT_EQ(zek_scene_create("V3", 2, 1, &scene, nullptr, 0), 0);
    zek_scene_destroy(&scene);
    EXPECT_EQ(scene, nullptr);
    zek_scene_destroy(&scene);
}

} // namespace
