// The context thread on Windows: its stack reservation and the fatal text when it cannot start.
#include "main/context_thread.hpp"
#include "main/startup.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace ardentis {
namespace {

TEST(ContextThreadWin32, RunsWorkOnAThreadWithTheRequestedStack) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    DWORD worker = 0;
    const auto ran = run_on_thread(context_stack_size, [&] {
        ::GetCurrentThreadStackLimits(&low, &high);
        worker = ::GetCurrentThreadId();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_NE(worker, ::GetCurrentThreadId());
    EXPECT_GE(high - low, context_stack_size);
}

TEST(ContextThreadWin32, ImpossibleStackIsTheFatalThreadFailure) {
    const auto context = build_context_on_thread(embedded_asset_table(), std::size_t{1} << 62);
    ASSERT_FALSE(context.has_value());
    EXPECT_TRUE(context.error().starts_with("unable to create thread with 8MiB stack: "))
        << context.error();
    EXPECT_NE(context.error().find("(os error "), std::string::npos) << context.error();
}

}  // namespace
}  // namespace ardentis
