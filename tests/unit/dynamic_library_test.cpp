// The loader of the libraries opened on first use (util/dynamic_library.h),
// on real libraries of this system: a table is filled whole or not at all,
// each slot with the function of its own name, and a failure names the file
// and every function it lacks.
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "util/dynamic_library.h"

namespace velmora::dynamic_library_test {
namespace {

constexpr std::string_view prefix = "the test library could not be loaded";

#define VELMORA_TEST_CURL_FUNCTIONS(X) X(curl_version) X(curl_free)
struct CurlTable {
    static constexpr const char* file = "libcurl.so.4";
    static constexpr std::string_view failure_prefix = prefix;
    VELMORA_LIBRARY_TABLE(VELMORA_TEST_CURL_FUNCTIONS)
};

// libcrypto has the first of these and neither of the others.
#define VELMORA_TEST_LACKING_FUNCTIONS(X) X(EVP_sha256) X(curl_version) X(curl_free)
struct LackingTable {
    static constexpr const char* file = "libcrypto.so.3";
    static constexpr std::string_view failure_prefix = prefix;
    VELMORA_LIBRARY_TABLE(VELMORA_TEST_LACKING_FUNCTIONS)
};

#define VELMORA_TEST_ABSENT_FUNCTIONS(X) X(curl_version)
struct AbsentTable {
    static constexpr const char* file = "libvelmora-absent.so.0";
    static constexpr std::string_view failure_prefix = prefix;
    VELMORA_LIBRARY_TABLE(VELMORA_TEST_ABSENT_FUNCTIONS)
};

TEST(DynamicLibrary, FillsEverySlotWithTheFunctionOfItsName) {
    const DynamicLibrary<CurlTable> library;
    const auto status = library.status();
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_NE(library.api().curl_free, nullptr);
    // The slot answers as libcurl's curl_version does.
    const std::string version = library.api().curl_version();
    EXPECT_TRUE(version.starts_with("libcurl/")) << version;
}

TEST(DynamicLibrary, ALibraryLackingAFunctionIsNotUsedAtAll) {
    const DynamicLibrary<LackingTable> library;
    const auto status = library.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, std::string(prefix) + ": libcrypto.so.3 lacks curl_version, curl_free");
    // Not even the function it has is kept.
    EXPECT_EQ(library.api().EVP_sha256, nullptr);
    EXPECT_EQ(library.api().curl_version, nullptr);
    EXPECT_EQ(library.api().curl_free, nullptr);
}

TEST(DynamicLibrary, AFileThatCannotBeOpenedGivesTheLoadersReason) {
    const DynamicLibrary<AbsentTable> library;
    const auto status = library.status();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with(std::string(prefix) + ": libvelmora-absent.so.0: "))
        << status.error().message;
    EXPECT_NE(status.error().message.find("No such file"), std::string::npos) << status.error().message;
    EXPECT_EQ(library.api().curl_version, nullptr);
}

}  // namespace
}  // namespace velmora::dynamic_library_test
