// The context thread on Windows: its stack reservation and the fatal text when it cannot start;
// and the event source's message table, read from the built program as Event Viewer reads it.
#include "main/context_thread.hpp"
#include "main/startup.hpp"

#include <windows.h>

#include <ardentis_messages.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ardentis {
namespace {

// The worker writes through references to this test's locals, which are read as soon as
// run_on_thread returns, so the work must be over by then. The stack limits are asked for inside
// the work because the call reports on the calling thread only.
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
    // At least, not exactly: the system may round a reservation up.
    EXPECT_GE(high - low, context_stack_size);
}

TEST(ContextThreadWin32, ImpossibleStackIsTheFatalThreadFailure) {
    // 1 << 62 bytes is 4 EiB, more than a 64-bit process can address, so the thread cannot be
    // created. The expected text still says 8MiB: it does not follow the size passed here.
    const auto context = build_context_on_thread(embedded_asset_table(), std::size_t{1} << 62);
    ASSERT_FALSE(context.has_value());
    EXPECT_TRUE(context.error().starts_with("unable to create thread with 8MiB stack: "))
        << context.error();
    EXPECT_NE(context.error().find("(os error "), std::string::npos) << context.error();
}

TEST(EventSourceWin32, EventViewerShowsTheReportedTextAsItIs) {
    // The built program, beside this test's folder.
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    // The first parent_path drops the file name, the second this test's folder.
    const std::filesystem::path program =
        std::filesystem::path(self).parent_path().parent_path() / "bin" / "ardentis.exe";
    // Mapped as data, the program's resources can be read without running its code.
    const HMODULE module = ::LoadLibraryExW(
        program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << program;
    for (const std::wstring reported :
         {L"运行 WebView2 应用失败: 未找到 Microsoft Edge WebView2 Runtime (0x80070002)",
          L"100% sure: %1 and %2 stay text", L""}) {
        // Inserted text is not scanned for inserts again, so the %1 and %2 in the second sample
        // must survive.
        DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(reported.c_str())};
        wchar_t* shown = nullptr;
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             module, ARDENTIS_EVENT_TEXT, 0, reinterpret_cast<wchar_t*>(&shown), 0,
                             reinterpret_cast<va_list*>(arguments));
        // The fallback keeps a null pointer out of the string when no buffer was allocated.
        EXPECT_EQ(std::wstring(shown != nullptr ? shown : L"", length), reported);
        ::LocalFree(shown);
    }
    ::FreeLibrary(module);
}

}  // namespace
}  // namespace ardentis
