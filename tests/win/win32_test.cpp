// The Win32 floor: owners that give back what they hold exactly once, and the texts every
// Windows file builds its messages from.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "win32/error.hpp"
#include "win32/handle.hpp"
#include "win32/library.hpp"
#include "win32/text.hpp"

namespace ardentis::win32 {
namespace {

// A kind whose values are numbers, so that every give-back can be counted.
struct Counted {
    using Value = int;
    static constexpr int none = 0;
    static bool failed(int value) { return value < 0; }
    static void close(int value) { given_back.push_back(value); }
    inline static std::vector<int> given_back;
};

// A value given back twice is a bug that hides: the second time hits whatever the system has
// handed out under the same value in between.
TEST(Win32Owner, EachValueIsGivenBackOnceByItsLastOwner) {
    Counted::given_back.clear();
    {
        Unique<Counted> first(1);
        Unique<Counted> second(std::move(first));
        EXPECT_FALSE(first);
        Unique<Counted> third(2);
        third = std::move(second);  // gives back 2, takes 1
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get(), 1);
        EXPECT_EQ(Counted::given_back, (std::vector<int>{2}));
        *third.out() = 3;  // gives back 1 before the call writes 3
        EXPECT_EQ(Counted::given_back, (std::vector<int>{2, 1}));
        Unique<Counted> failed(-1);
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.get(), Counted::none);
        first.reset();
        EXPECT_EQ(Counted::given_back, (std::vector<int>{2, 1}));
    }
    EXPECT_EQ(Counted::given_back, (std::vector<int>{2, 1, 3}));
}

TEST(Win32Owner, AFailedOpenHoldsNothing) {
    const UniqueHandle missing(::CreateFileW(L"C:\\ardentis-no-such-folder\\no-such-file",
                                             GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), nullptr);

    const auto library = load_library(L"ardentis-no-such-library.dll", 0);
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Win32Library, FindsAnExportAndNotAMissingOne) {
    const auto kernel = load_library(L"kernel32.dll", LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_TRUE(kernel) << kernel.error();
    using GetTickCount64Function = ULONGLONG(WINAPI*)();
    const auto tick = find_function<GetTickCount64Function>(kernel->get(), "GetTickCount64");
    ASSERT_NE(tick, nullptr);
    EXPECT_GT(tick(), 0u);
    EXPECT_EQ(find_function<GetTickCount64Function>(kernel->get(), "NoSuchExport"), nullptr);
}

TEST(Win32Text, Utf16RoundTrips) {
    for (const std::string& text :
         {std::string(), std::string("firewall"), std::string("操作日志完整性链已断开"),
          std::string("端口 33899 😀"), std::string("a\0b", 3)}) {
        const std::wstring wide = to_wide(text);
        EXPECT_EQ(to_utf8(wide), text);
    }
    EXPECT_EQ(to_wide("日志"), L"日志");
    // Outside the BMP: one code point, two UTF-16 units.
    EXPECT_EQ(to_wide("😀").size(), 2u);
}

TEST(Win32Error, TextsCarryTheNumberAndNoLineBreak) {
    struct Case {
        const char* name;
        std::string text;
        std::string ending;
    };
    const Case cases[] = {
        {"known error", describe_os_error(ERROR_ACCESS_DENIED), " (os error 5)"},
        {"unknown error", describe_os_error(0x2FFFFFFF), "unknown error (os error 805306367)"},
        {"known HRESULT", describe_hresult(E_ACCESSDENIED), " (0x80070005)"},
        {"unknown HRESULT", describe_hresult(static_cast<long>(0xA0FF1234)), "0xA0FF1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.text.ends_with(c.ending)) << c.text;
        EXPECT_EQ(c.text.find_first_of("\r\n"), std::string::npos) << c.text;
    }
    // A known one has the system's words before its number.
    EXPECT_GT(describe_hresult(E_ACCESSDENIED).size(), std::string(" (0x80070005)").size());
    EXPECT_EQ(describe_hresult(static_cast<long>(0xA0FF1234)), "0xA0FF1234");
    EXPECT_EQ(system_message(0x2FFFFFFF), "");
}

}  // namespace
}  // namespace ardentis::win32
