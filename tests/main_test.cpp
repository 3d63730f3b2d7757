/*
 * Exercises the start-up code: the version parser, the application context built from the embedded
 * assets, the thread with a chosen stack size on which that context can be built, and the texts of
 * fatal failures. Fallible calls hand back a value or nothing, so a test asserts success before it
 * looks inside. The thread tests cover both outcomes: one asks for the real stack size and
 * measures what it got, the other asks for one byte and expects a failure.
 */
#include "main/app_context.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"

#include "ardentis/version.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <set>

namespace ardentis {
namespace {

TEST(SemanticVersion, ParsesVersionsAndRefusesMalformedOnes) {
    const auto plain = parse_semantic_version("0.1.0");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::tie(plain->major, plain->minor, plain->patch), std::make_tuple(0u, 1u, 0u));

    const auto full = parse_semantic_version("12.3.45-beta.1+build-7");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->major, 12u);
    EXPECT_EQ(full->patch, 45u);
    EXPECT_EQ(full->pre_release, "beta.1");
    EXPECT_EQ(full->build, "build-7");

    // Three numbers are required, none with a leading zero, and a `-` or `+` needs non-empty
    // identifiers after it. The trailing space in the last entry shows that input isn't trimmed.
    for (const std::string_view bad : {"", "0.1", "0.1.0.0", "01.1.0", "a.b.c", "0.1.", "0..1",
                                       "1.2.3-", "1.2.3+", "1.2.3-a..b", "-1.2.3", "1.2.3 "}) {
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
    }
}

TEST(AppContext, DescribesTheOneMainWindowAndItsIcon) {
    const auto context = build_app_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->identifier, "com.velto.sentrel");
    EXPECT_EQ(context->package.product_name, "Ardentis");
    // The version set in CMake, the one place it is written.
    EXPECT_EQ(context->package.version_text, ARDENTIS_VERSION);
    EXPECT_EQ(std::tie(context->package.version.major, context->package.version.minor,
                       context->package.version.patch),
              std::make_tuple(std::uint64_t{ARDENTIS_VERSION_MAJOR},
                              std::uint64_t{ARDENTIS_VERSION_MINOR},
                              std::uint64_t{ARDENTIS_VERSION_PATCH}));
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& window = context->windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Ardentis");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(std::tie(window.width, window.height, window.min_width, window.min_height),
              std::make_tuple(1440, 960, 1200, 760));
    EXPECT_EQ(std::tie(context->icon.width, context->icon.height), std::make_tuple(16, 14));
    // Four bytes a pixel: 16 * 14 * 4 = 896.
    EXPECT_EQ(context->icon.rgba.size(), 896u);
    EXPECT_FALSE(context->security.content_security_policy.has_value());
    ASSERT_EQ(context->access.size(), 1u);
    EXPECT_EQ(context->access.front().window, "main");
    const auto& operations = context->access.front().operations;
    // The set drops duplicates, so equal sizes mean that no operation is listed twice.
    EXPECT_EQ(std::set(operations.begin(), operations.end()).size(), operations.size());
    // The embedded page answers its own document.
    const auto document = resolve_asset(context->assets, "/");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->media_type, "text/html");
}

TEST(ContextThread, RunsWorkOnAThreadWithTheRequestedStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    const auto ran = run_on_thread(context_stack_size, [&] {
        pthread_attr_t attributes;
        // A failed ASSERT here leaves only the lambda, so the test goes on with `stack` still 0,
        // which the size check below catches.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
    });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(other_thread);
    // At least, not exactly: the system may give more than was asked for.
    EXPECT_GE(stack, context_stack_size);
}

TEST(ContextThread, ImpossibleStackIsTheFatalThreadFailure) {
    bool ran = false;
    // One byte is too small for a thread, and the work must not run on the caller's thread
    // instead.
    EXPECT_FALSE(run_on_thread(1, [&] { ran = true; }).has_value());
    EXPECT_FALSE(ran);

    const auto context = build_context_on_thread(embedded_asset_table(), 1);
    ASSERT_FALSE(context.has_value());
    // The text says 8MiB although this call asks for one byte. The length check after it demands
    // that a cause follows the colon.
    EXPECT_TRUE(context.error().starts_with("unable to create thread with 8MiB stack: "))
        << context.error();
    EXPECT_GT(context.error().size(),
              std::string("unable to create thread with 8MiB stack: ").size());
}

TEST(Startup, FatalTextsNameTheirCause) {
    EXPECT_EQ(run_failure_text("GTK", "x"), "运行 GTK 应用失败: x");
    EXPECT_EQ(run_failure_text("WebView2", "x"), "运行 WebView2 应用失败: x");
    EXPECT_TRUE(context_failure_text("why").ends_with(": why"));
}

}  // namespace
}  // namespace ardentis
