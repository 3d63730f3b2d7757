// Remediations from a window whose token is not elevated, behind the seams of the token check and
// the launcher (Wine runs every program elevated and shows no prompt): the tool's command line,
// the answer's place and access list, a declined prompt, forged or missing answers, and the
// elevated window running directly. The answer files are real, written and read by the
// program's own code in a temporary evidence folder. Wine keeps no access list of its own for a
// file (it reads back a default one owned by the user), so there the judgement of who could have
// written a file is a test's (see `Consent::judge`); the judgement itself is checked on
// descriptors built in memory.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "elevation/answer_file_win32.hpp"
#include "elevation/elevation.hpp"
#include "runner/process.hpp"
#include "win32/admin_folder.hpp"
#include "win_support.hpp"

namespace ardentis {
namespace {

using nlohmann::json;
using testing::standin_interpreter;
using testing::utf8;
using testing::WinTempDir;
using win32::AnswerPlace;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The success payload the fake tool leaves. The runner must hand back an equal value after the
// dump, the answer file and the parse.
const json kState = {{"terminalName", "PC"}, {"firewallEnabled", true}};

// The export is looked up in the already loaded ntdll, so there is no module reference to release.
// Tests use the result to choose between expectations, not to skip whole cases.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Owner and access list as SDDL text, so a test can compare them with the constants the program
// creates its folder and file from. A failed query or conversion gives "?", which matches no
// descriptor and shows up in the failure message.
std::wstring security_text(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // This call returns its error code directly instead of through GetLastError. The separate
    // owner and list pointers are null because the descriptor alone is enough for the conversion.
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"?";
    }
    LPWSTR text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    // The text is copied before both system buffers are released. LocalFree accepts null, so the
    // failed conversion takes the same way out.
    std::wstring result = text == nullptr ? L"?" : text;
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return result;
}

fs::path final_path(HANDLE object) {
    // 32768 characters hold the longest extended path and its terminator. On success the call
    // returns the length without the terminator, so the resize trims exactly to the path; a
    // failure returns 0 and gives an empty path.
    std::wstring buffer(32768, L'\0');
    buffer.resize(
        ::GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()), 0));
    return buffer;
}

// The elevated tool's part, as `ardentis-cli ... --answer ID` does it.
std::expected<int, LaunchFailure> answers(const ElevatedLaunch& request, const AnswerPlace& place,
                                          const std::expected<std::string, std::string>& answer) {
    // The id is taken from the end of the command line, so this helper depends on "--answer ID"
    // staying the last two arguments.
    const std::string& id = request.arguments.back();
    auto left = win32::leave_answer(place, id, answer_document(id, answer));
    EXPECT_TRUE(left.has_value()) << left.error();
    // The exit code mirrors the outcome, but the file carries the answer either way: a failure
    // leaves its error text there and still returns 1.
    return answer ? 0 : 1;
}

using FakeLaunch =
    std::function<std::expected<int, LaunchFailure>(const ElevatedLaunch&, const AnswerPlace&)>;

class Consent : public ::testing::Test {
  protected:
    Consent() {
        fs::create_directories(app());
        // Plain text is enough, since the fake launch never executes this file; it has to exist
        // for the runner to ask for elevation at all.
        std::ofstream(app() / "ardentis-cli.exe") << "the tool";
        // Just the parent is made. The evidence folder and its "answers" folder are left to
        // leave_answer, so they come into being the way the tool creates them.
        fs::create_directories(m_place.evidence.parent_path());
    }

    fs::path app() const { return m_root / "app"; }

    ServiceRunner runner(FakeLaunch launch, bool elevated = false) {
        // Starts from the platform's own elevation and replaces single members, so whatever a test
        // does not replace stays real. The dereference needs a platform that has an elevation,
        // which holds on Windows.
        Elevation elevation = *platform_elevation();
        elevation.token_is_elevated = [elevated] { return elevated; };
        elevation.launch = [this, launch](const ElevatedLaunch& request) {
            // Recorded before the fake runs, so a declined or failed launch counts as well.
            m_launches.push_back(request);
            return launch(request, m_place);
        };
        // Reads through m_place and therefore through its judge, where the platform's own reader
        // would go to the system's evidence folder.
        elevation.read_answer = [this](const std::string& id) {
            return win32::read_answer(m_place, id);
        };
        // The direct runner echoes the command and its extras as JSON. Such an echo can't be
        // mistaken for kState, so the result itself tells which route was taken.
        return consenting_runner(
            [this](std::string_view command,
                   const std::vector<std::string>& extra) -> std::expected<json, std::string> {
                m_direct.emplace_back(command);
                return json{{"direct", std::string(command)}, {"extra", extra}};
            },
            std::move(elevation), app());
    }

    // Who could have written a folder or file, by its name: the access lists Windows keeps,
    // told here, since Wine keeps none.
    win32::Judge judge() {
        return [this](HANDLE object) -> std::optional<std::string> {
            const fs::path path = final_path(object);
            m_judged.push_back(path.filename().wstring());
            const std::wstring name = path.filename().wstring();
            if (std::ranges::any_of(m_distrusted, [&](const std::wstring& distrusted) {
                    return distrusted == name ||
                           (distrusted == L"*.json" && name.ends_with(L".json"));
                })) {
                return std::string("S-1-5-32-545 拥有写入权限");
            }
            return std::nullopt;
        };
    }

    WinTempDir m_root;
    // Must stay below m_root, whose path it uses. judge() runs here before the two lists below it
    // are constructed, which works because it merely captures this and touches them later.
    AnswerPlace m_place{m_root / "ProgramData" / "Ardentis", judge()};
    std::vector<std::wstring> m_distrusted;
    // Last path components in the order they were judged, whether the judge was called while
    // writing or while reading.
    std::vector<std::wstring> m_judged;
    std::vector<std::string> m_direct;
    std::vector<ElevatedLaunch> m_launches;
};

// One remediation as the window requests it (command and extra) and as the tool must receive it
// (arguments). The two differ when there is an extra: "360" travels as the JSON object
// {"name":"360"}.
struct RemediationCase {
    const char* name;
    const char* command;
    std::vector<std::string> extra;
    std::vector<std::string> arguments;  // the tool's, before --answer ID
};

// Consent already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Remediation : public Consent, public ::testing::WithParamInterface<RemediationCase> {};

TEST_P(Remediation, RunsTheToolElevatedAndAnswersWithWhatItLeft) {
    const RemediationCase& c = GetParam();
    auto run = runner([](const ElevatedLaunch& request, const AnswerPlace& place) {
        return answers(request, place, kState.dump());
    });
    auto result = run(c.command, c.extra);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, kState);
    EXPECT_TRUE(m_direct.empty());

    ASSERT_EQ(m_launches.size(), 1u);
    const ElevatedLaunch& launch = m_launches.front();
    EXPECT_EQ(launch.program, app() / "ardentis-cli.exe");
    // The tool's own bound and a margin for its answer, so the window never gives up first.
    EXPECT_EQ(launch.timeout, RunnerLimits{}.timeout + kElevatedToolMargin);
    ASSERT_EQ(launch.arguments.size(), c.arguments.size() + 2);
    EXPECT_EQ(std::vector(launch.arguments.begin(), launch.arguments.end() - 2), c.arguments);
    EXPECT_EQ(launch.arguments[c.arguments.size()], "--answer");
    const std::string& id = launch.arguments.back();
    EXPECT_TRUE(is_answer_id(id)) << id;

    // A file of its own in the administrators' folder under the evidence folder, read only
    // after the folder and the file were judged.
    const fs::path file = win32::answer_path(m_place, id);
    EXPECT_EQ(file, m_place.evidence / "answers" / (id + ".json"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_NE(std::ranges::find(m_judged, L"answers"), m_judged.end());
    EXPECT_NE(std::ranges::find(m_judged, fs::path(id + ".json").wstring()), m_judged.end());
    if (!under_wine()) {
        EXPECT_EQ(security_text(m_place.evidence / "answers"), win32::kAnswersSddl);
        EXPECT_EQ(security_text(file), win32::kAnswerSddl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Remediation,
    ::testing::Values(
        RemediationCase{"fix_remote_port", "fix_remote_port", {}, {"fix_remote_port"}},
        RemediationCase{"enable_firewall", "enable_firewall", {}, {"enable_firewall"}},
        RemediationCase{
            "block_dangerous_ports", "block_dangerous_ports", {}, {"block_dangerous_ports"}},
        RemediationCase{"install_security_software",
                        "install_security_software",
                        {"360"},
                        {"install_security_software", R"({"name":"360"})"}},
        RemediationCase{"install_security_software_quoted",
                        "install_security_software",
                        {"火绒 \"x\""},
                        {"install_security_software", R"({"name":"火绒 \"x\""})"}},
        // An administrator's decisions ask for consent too; their one JSON object is handed on
        // as the dispatcher checked it.
        RemediationCase{
            "add_waiver",
            "add_waiver",
            {R"({"item":"ports","ports":[445],"reason":"共享","approver":"张三","expires":"2027-03-01"})"},
            {"add_waiver",
             R"({"item":"ports","ports":[445],"reason":"共享","approver":"张三","expires":"2027-03-01"})"}},
        RemediationCase{"revoke_waiver",
                        "revoke_waiver",
                        {R"({"waiver":"W-1A2B3C4D"})"},
                        {"revoke_waiver", R"({"waiver":"W-1A2B3C4D"})"}},
        RemediationCase{"undo_remediation",
                        "undo_remediation",
                        {R"({"entry":"1799000000000-0a1b2c3d4e5f6789"})"},
                        {"undo_remediation", R"({"entry":"1799000000000-0a1b2c3d4e5f6789"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Consent, ReadsAnElevatedWindowAndNoElevationRunDirectly) {
    // The return type is written out because a plain 0 would make the lambda return int. The 0 is
    // there just to complete the call after the failure is recorded.
    auto never = [](const ElevatedLaunch&,
                    const AnswerPlace&) -> std::expected<int, LaunchFailure> {
        ADD_FAILURE() << "nothing may ask for consent here";
        return 0;
    };
    auto standard = runner(never);
    for (const char* read : {"inspect_state", "list_logs", "verify_log", "export_report"}) {
        // The extra pair of parentheses keeps the commas inside the braces from being read as
        // macro arguments.
        EXPECT_EQ(standard(read, {"x"}), (json{{"direct", read}, {"extra", {"x"}}}));
    }
    // "以管理员身份运行": already elevated, so a remediation needs no second prompt.
    auto elevated = runner(never, true);
    // The same command goes through the launcher in the Remediation cases; the token's answer is
    // what makes it run directly here.
    EXPECT_EQ(elevated("install_security_software", {"huorong"}),
              (json{{"direct", "install_security_software"}, {"extra", {"huorong"}}}));
    // No platform elevation (POSIX): everything runs as it always did.
    auto direct = consenting_runner(
        [](std::string_view command, const std::vector<std::string>&)
            -> std::expected<json, std::string> { return json(std::string(command)); },
        std::nullopt, app());
    EXPECT_EQ(direct("fix_remote_port", {}), json("fix_remote_port"));
    // Covers the first two runners, which share this fixture's record.
    EXPECT_TRUE(m_launches.empty());
}

TEST_F(Consent, EachRequestNamesANewAnswer) {
    auto run = runner([](const ElevatedLaunch& request, const AnswerPlace& place) {
        return answers(request, place, kState.dump());
    });
    ASSERT_TRUE(run("enable_firewall", {}).has_value());
    ASSERT_TRUE(run("enable_firewall", {}).has_value());
    ASSERT_EQ(m_launches.size(), 2u);
    // The command is the same both times, so the difference has to come from the id. A finished
    // answer stays in the folder, so a repeated id could let the first result pass for the second.
    EXPECT_NE(m_launches[0].arguments.back(), m_launches[1].arguments.back());
}

// A launch that goes wrong in one way, and how the error must begin. Comparing just the start
// leaves room for details that follow, such as a parser's message or the judge's reason.
struct FailureCase {
    const char* name;
    FakeLaunch launch;
    std::string error;  // its start
    std::vector<std::wstring> distrusted = {};
};

class Failure : public Consent, public ::testing::WithParamInterface<FailureCase> {};

// A failed elevation must not fall back to the direct runner, and it must not prompt again: one
// launch, no direct run.
TEST_P(Failure, FailsWithItsReasonAndRunsNothingDirectly) {
    const FailureCase& c = GetParam();
    // Set before the run, and seen by the judge already stored in m_place because that reads the
    // list through this.
    m_distrusted = c.distrusted;
    auto result = runner(c.launch)("block_dangerous_ports", {});
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_TRUE(m_direct.empty());
    EXPECT_EQ(m_launches.size(), 1u);
}

// `content` as the answer for the request's id, in the folder as the tool makes it, but written
// by other means.
std::expected<int, LaunchFailure> plant(const ElevatedLaunch& request, const AnswerPlace& place,
                                        const std::string& content) {
    // Leaving an unrelated answer first makes the folder exist as the tool creates it. The file
    // under test is then written with a plain stream, bypassing leave_answer, and the exit code 0
    // leaves the verdict to the file's content and the judge.
    const std::string other(32, 'f');
    EXPECT_TRUE(win32::leave_answer(place, other, "{}").has_value());
    std::ofstream(win32::answer_path(place, request.arguments.back()), std::ios::binary) << content;
    return 0;
}

LaunchFailure failed(LaunchFailureKind kind, std::string description = {}) {
    return {kind, std::move(description)};
}

// The common start of each refusal to believe an answer; the specific reason follows the colon.
const std::string kUntrusted = "管理员进程的结果不可信: ";

INSTANTIATE_TEST_SUITE_P(
    Answers, Failure,
    ::testing::Values(
        FailureCase{
            "declined_prompt",
            [](const ElevatedLaunch&, const AnswerPlace&) -> std::expected<int, LaunchFailure> {
                // No description is given, so the expected message must come from the kind alone.
                return std::unexpected(failed(LaunchFailureKind::declined));
            },
            "已取消：未获得管理员授权"},
        FailureCase{
            "not_started",
            [](const ElevatedLaunch&, const AnswerPlace&) -> std::expected<int, LaunchFailure> {
                return std::unexpected(
                    failed(LaunchFailureKind::failed, "找不到文件 (os error 2)"));
            },
            "请求管理员权限失败: 找不到文件 (os error 2)"},
        FailureCase{
            "past_the_bound",
            [](const ElevatedLaunch&, const AnswerPlace&) -> std::expected<int, LaunchFailure> {
                return std::unexpected(failed(LaunchFailureKind::timed_out));
            },
            "Python 服务执行超时"},
        FailureCase{"tool_left_no_answer",
                    [](const ElevatedLaunch&,
                       const AnswerPlace&) -> std::expected<int, LaunchFailure> { return 2; },
                    "管理员进程未返回结果（退出码 2）"},
        FailureCase{"the_tools_own_failure",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // The file is genuine and reports an error, so its text must reach the
                        // caller as it is, without the prefix for untrusted answers and without
                        // the exit code.
                        return answers(request, place, std::unexpected("端口被占用"));
                    },
                    "端口被占用"},
        FailureCase{"answer_of_another_request",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // File name and format are right, but the document inside carries the id
                        // of 32 "a" characters. This shows the id is checked in the content too,
                        // not just in the file name.
                        return plant(request, place,
                                     answer_document(std::string(32, 'a'), kState.dump()));
                    },
                    kUntrusted + "不是本次请求的结果"},
        FailureCase{"more_than_an_answer",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // Starts from a valid document for this very request and adds one key, so
                        // nothing but the format check can refuse it.
                        json document =
                            json::parse(answer_document(request.arguments.back(), kState.dump()));
                        document["error"] = "x";
                        return plant(request, place, document.dump());
                    },
                    kUntrusted + "格式不符"},
        FailureCase{"not_json",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        return plant(request, place, "state: fine");
                    },
                    kUntrusted + "无法解析: "},
        FailureCase{"file_someone_else_could_write",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // Content and id are correct; the judge's distrust of the file is the sole
                        // ground for refusal. The leave_answer call inside plant is still expected
                        // to succeed, so this case relies on the writer not judging the file it
                        // has just made.
                        return plant(request, place,
                                     answer_document(request.arguments.back(), kState.dump()));
                    },
                    kUntrusted,
                    {L"*.json"}},
        FailureCase{"folder_someone_else_could_write",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // Written while the folder was sound (the tool refuses one that is not).
                        const AnswerPlace sound{
                            place.evidence, [](HANDLE) { return std::optional<std::string>(); }};
                        // The answer is written through the trusting place, then read through
                        // m_place, whose judge distrusts "answers". With m_place used for both,
                        // the writer would refuse and there would be no file to reject.
                        return answers(request, sound, kState.dump());
                    },
                    kUntrusted,
                    {L"answers"}},
        FailureCase{"hard_link_to_another_answer",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        // The content is valid for the request and nothing is distrusted. What is
                        // wrong is that the file has two names, the other id's and this one's, so
                        // it could have been prepared elsewhere and linked in.
                        const std::string other(32, 'b');
                        EXPECT_TRUE(win32::leave_answer(
                                        place, other,
                                        answer_document(request.arguments.back(), kState.dump()))
                                        .has_value());
                        EXPECT_TRUE(::CreateHardLinkW(
                            win32::answer_path(place, request.arguments.back()).c_str(),
                            win32::answer_path(place, other).c_str(), nullptr));
                        return 0;
                    },
                    kUntrusted},
        FailureCase{"folder_in_its_place",
                    [](const ElevatedLaunch& request, const AnswerPlace& place) {
                        EXPECT_TRUE(win32::leave_answer(place, std::string(32, 'c'), "{}"));
                        // The earlier leave_answer provides the parent folder, which
                        // create_directory does not make by itself. A directory then occupies the
                        // exact name the reader will open.
                        fs::create_directory(win32::answer_path(place, request.arguments.back()));
                        return 0;
                    },
                    kUntrusted}),
    [](const auto& info) { return std::string(info.param.name); });

// The judgement itself, on descriptors as the system would hand them over.
struct JudgementCase {
    const char* name;
    const wchar_t* sddl;
    // Empty when the descriptor is acceptable; otherwise the complete reason, compared word for
    // word.
    std::optional<std::string> reason;
};

class Judgement : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(Judgement, OnlySystemAndAdministratorsMayChangeIt) {
    const JudgementCase& c = GetParam();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(win32::untrusted_reason(owner, present ? dacl : nullptr), c.reason);
    ::LocalFree(descriptor);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Judgement,
    ::testing::Values(
        JudgementCase{"evidence_folder", win32::kEvidenceSddl, std::nullopt},
        JudgementCase{"answers_folder", win32::kAnswersSddl, std::nullopt},
        JudgementCase{"answer", win32::kAnswerSddl, std::nullopt},
        JudgementCase{"owned_by_system", L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;BU)", std::nullopt},
        JudgementCase{"owned_by_users", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
                      "所有者为 S-1-5-32-545，不是 SYSTEM 或 Administrators"},
        JudgementCase{"users_may_write", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)",
                      "S-1-5-32-545 拥有写入权限"},
        JudgementCase{"everyone_may_add_files", L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;WD)",
                      "S-1-1-0 拥有写入权限"},
        JudgementCase{"users_may_delete", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;BU)",
                      "S-1-5-32-545 拥有写入权限"},
        JudgementCase{"users_may_change_the_list", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)",
                      "S-1-5-32-545 拥有写入权限"},
        JudgementCase{"generic_write_to_signed_in_users", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;AU)",
                      "S-1-5-11 拥有写入权限"},
        JudgementCase{"creator_owner_inherit_only", L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;CO)",
                      std::nullopt},
        JudgementCase{"creator_owner_on_the_folder_itself", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;CO)",
                      "S-1-3-0 拥有写入权限"},
        JudgementCase{"a_denial_grants_nothing", L"O:BAD:P(D;;FA;;;BU)(A;;FA;;;BA)", std::nullopt},
        JudgementCase{"no_access_list", L"O:BA", "没有访问控制列表，任何用户都可写入"},
        // What a folder inherits in the places an install may be: under Program Files (owned
        // and writable by TrustedInstaller too), under C:\ (signed-in users may modify), under
        // C:\ProgramData (users may add files and folders).
        JudgementCase{"under_program_files",
                      L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                      L"D:AI(A;ID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-"
                      L"2271478464)(A;CIIOID;GA;;;S-1-5-80-956008885-3418522649-1831038044-"
                      L"1853292631-2271478464)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)"
                      L"(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)"
                      L"(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)",
                      std::nullopt},
        JudgementCase{"under_the_system_drive",
                      L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
                      L"(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
                      "S-1-5-11 拥有写入权限"},
        JudgementCase{"under_program_data",
                      L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
                      L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
                      "S-1-5-32-545 拥有写入权限"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Consent, WithoutTheToolBesideTheProgramNothingIsAsked) {
    fs::remove(app() / "ardentis-cli.exe");
    // This launch would succeed, so the error can only come from the check made before launching.
    auto result = runner([](const ElevatedLaunch& request, const AnswerPlace& place) {
        return answers(request, place, kState.dump());
    })("enable_firewall", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kNoCommandLineTool);
    EXPECT_TRUE(m_launches.empty());
}

// The built tool, started as the launcher would start it (here without a prompt), answers through
// the file and the window reads exactly what the tool's dispatcher answered.
fs::path built_cli() {
    // The first parent_path drops the file name, the second its folder, which leaves the directory
    // that holds both the tests and bin.
    return standin_interpreter().parent_path().parent_path() / "bin" / "ardentis-cli.exe";
}

TEST_F(Consent, TheBuiltToolLeavesItsAnswerForTheWindow) {
    fs::remove(app() / "ardentis-cli.exe");
    fs::copy_file(built_cli(), app() / "ardentis-cli.exe");
    fs::copy_file(standin_interpreter(), app() / "python.exe");
    fs::create_directories(app() / "python_service");
    const json state = {{"terminalName", "PC"},
                        {"remoteDesktopPort", 3389},
                        {"targetRemoteDesktopPort", 33899},
                        {"remoteDesktopRuleReady", false},
                        {"firewallEnabled", true},
                        {"dangerousPorts", json::array()},
                        {"softwares", json::array()},
                        {"logs", json::array()},
                        {"lastScanAt", "2026-01-01T00:00:00.000Z"}};
    std::ofstream(app() / "python_service" / "main.py", std::ios::binary) << json{
        {"install_security_software", {{"stdout", state.dump()}}},
        {"enable_firewall", {{"stderr", "需要管理员权限\r\n"}, {"exit", 1}}}}.dump();
    // Started as the launcher would start it, here without a prompt; answers where the system's
    // evidence folder is, read back as the window reads it.
    Elevation elevation = *platform_elevation();
    elevation.token_is_elevated = [] { return false; };
    elevation.launch = [](const ElevatedLaunch& request) -> std::expected<int, LaunchFailure> {
        auto run = process::run_captured({request.program, request.arguments, {}, {}},
                                         {request.timeout, 1 << 20});
        if (!run) {
            return std::unexpected(failed(LaunchFailureKind::failed, run.error().description));
        }
        return run->exit_code;
    };
    auto run = consenting_runner({}, elevation, app());
    const fs::path started = m_root / "started.json";
    std::optional<testing::ScopedEnvW> marking;
    marking.emplace(L"ARDENTIS_STANDIN_STARTED", started.native());
    auto result = run("install_security_software", {"360"});
    marking.reset();
    if (under_wine()) {
        // Wine's %ProgramData%\Ardentis reads as owned by the user: the tool refuses to leave
        // an answer in a folder someone else could have prepared, and the window says so. It
        // finds so before the remediation: the script never started.
        ASSERT_FALSE(result.has_value()) << result->dump();
        EXPECT_EQ(result.error(), "管理员进程未返回结果（退出码 1）");
        EXPECT_FALSE(fs::exists(started));
    } else {
        EXPECT_TRUE(fs::exists(started));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, state);
        result = run("enable_firewall", {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "需要管理员权限");
    }

    // An id that names anything but a new file of its own is refused before anything runs.
    for (const char* id : {"..\\..\\evil", "ABCDEF0123456789ABCDEF0123456789", "12"}) {
        auto run = process::run_captured(
            {app() / "ardentis-cli.exe", {"enable_firewall", "--answer", id}, {}, {}},
            {60s, 1 << 20});
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->exit_code, 2) << id;
        EXPECT_TRUE(run->standard_error.starts_with("结果标识无效\n")) << run->standard_error;
    }
}

// ShellExecuteExW with "runas" itself: Wine starts the program without a prompt, and the
// launcher waits for it and reads its exit code.
TEST_F(Consent, TheLauncherStartsTheProgramAndWaitsForIt) {
    const Elevation elevation = *platform_elevation();
    const fs::path marker = m_root / "started.json";
    testing::ScopedEnvW started(L"ARDENTIS_STANDIN_STARTED", marker.native());
    auto code =
        elevation.launch({standin_interpreter(), {"script", "exit", "7", "", "", "a \"b\""}, 60s});
    ASSERT_TRUE(code.has_value()) << code.error().description;
    EXPECT_EQ(*code, 7);
    std::ifstream how(marker);
    EXPECT_EQ(json::parse(how, nullptr, false)["args"],
              json::array({"script", "exit", "7", "", "", "a \"b\""}));
    const fs::path pid_file = m_root / "pid";
    std::optional<testing::ScopedEnvW> pid;
    pid.emplace(L"ARDENTIS_STANDIN_PIDFILE", pid_file.native());
    auto bound = elevation.launch({standin_interpreter(), {"script", "sleep", "30000"}, 1500ms});
    pid.reset();
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, LaunchFailureKind::timed_out);
    // The window stopped waiting; the tool, which holds its own bound, was left to it.
    std::ifstream pid_text(pid_file);
    DWORD tool = 0;
    ASSERT_TRUE(pid_text >> tool) << "the program did not start";
    const HANDLE running = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(::WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the launcher ended the program";
    ::TerminateProcess(running, 1);
    ::WaitForSingleObject(running, 10000);
    ::CloseHandle(running);
}

// The consent prompt belongs to the window the user looks at: this process's shown, unowned
// top-level window; never a hidden or an owned one, nor another process's.
TEST(ConsentWindow, IsThisProcesssShownTopLevelWindow) {
    EXPECT_EQ(win32::consent_owner_window(), nullptr);
    const auto make = [](DWORD style, HWND owner) {
        return ::CreateWindowExW(0, L"STATIC", L"Ardentis", style, 0, 0, 200, 100, owner, nullptr,
                                 nullptr, nullptr);
    };
    const HWND hidden = make(WS_OVERLAPPEDWINDOW, nullptr);
    if (hidden == nullptr) {
        GTEST_SKIP() << "no windows here (Wine without a display; windows_desktop runs this case "
                        "on one)";
    }
    EXPECT_EQ(win32::consent_owner_window(), nullptr);
    const HWND shown = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
    const HWND owned = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, shown);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(owned, nullptr);
    ::SetForegroundWindow(shown);
    EXPECT_EQ(win32::consent_owner_window(), shown);
    for (const HWND window : {owned, shown, hidden}) {
        ::DestroyWindow(window);
    }
}

}  // namespace
}  // namespace ardentis
