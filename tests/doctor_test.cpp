/*
 * Feeds hand-built readings to the doctor's checks, parsers, report renderers and run function, so
 * the results don't depend on the machine the tests run on. Small builders make the interpreter
 * and service readings; these go to single check functions, then to all_checks, which fixes the
 * order of the list, and last to run through a set of replaced sources. Found and fix texts are
 * mostly matched by a part of them, while rendered reports and id lists are matched exactly. The
 * README test works differently: it reads the document from the source tree and compares its table
 * with the ids in the code.
 */
#include "doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis::doctor {
namespace {

namespace fs = std::filesystem;

// The check is held as a finished result: the check functions run while cases() builds its table,
// so an exception in one of them comes before the first SCOPED_TRACE and no case name is printed
// with it.
struct Expected {
    const char* name;
    Check check;
    Status status;
    std::string found;  // a part of what it found
    std::string fix;    // a part of the fix; empty: there is none
};

// An empty executable means the interpreter names the same path it was found at. Pass a different
// one to model a launcher, as with C:/Windows/py.exe, where the found text must then also show the
// real program.
InterpreterReading interpreter_at(const char* path, std::string version = "3.11.2", int bits = 64,
                                  std::string executable = {}) {
    InterpreterReading reading;
    reading.program = fs::path(path);
    reading.probe = InterpreterProbe{std::move(version), bits,
                                     executable.empty() ? std::string(path) : executable};
    return reading;
}

// A reading with nothing set. check_interpreter reports it as not found, and check_service_script
// as having no usable interpreter.
InterpreterReading no_interpreter() {
    return {};
}

// Setting ran tells this apart from a plain ServiceReading{}, which the tests use for a service
// that was never started.
ServiceReading answered(nlohmann::json answer) {
    ServiceReading reading;
    reading.ran = true;
    reading.answer = std::move(answer);
    return reading;
}

// The reason takes the place of the answer, so a reading holds one or the other. With timed_out
// set, check_service_script gives a warning where the same kind of reading without it gives a
// failure.
ServiceReading failed(std::string why, bool timed_out = false) {
    ServiceReading reading;
    reading.ran = true;
    reading.answer = std::unexpected(std::move(why));
    reading.timed_out = timed_out;
    return reading;
}

// nlohmann::json makes an object of a braced list whose elements are all pairs led by a string,
// and an array of any other list; so the value of "checks" is an array of three objects. Their
// order matters: other tests expect the ids in this order, and the exit status test changes index
// 2, log_chain.
const nlohmann::json kHealthyService = {
    {"checks",
     {{{"id", "evidence_folder"},
       {"status", "pass"},
       {"name", "证据文件夹"},
       {"found", "/data"},
       {"fix", ""}},
      {{"id", "store"}, {"status", "pass"}, {"name", "日志存储"}, {"found", "可读"}, {"fix", ""}},
      {{"id", "log_chain"},
       {"status", "pass"},
       {"name", "日志链"},
       {"found", "完整"},
       {"fix", ""}}}}};

std::vector<Expected> cases() {
    // No program is set, only the 32-bit path, so the failure can name what was found instead of
    // saying that there is no interpreter at all.
    InterpreterReading only_32;
    only_32.only_32_bit = fs::path("C:/Python311-32/python.exe");
    InterpreterReading unstartable;
    unstartable.program = fs::path("/opt/py/python");
    // The program exists but the probe holds an error, which is a different failure from a missing
    // interpreter: its fix is to repair that Python.
    unstartable.probe = std::unexpected(std::string("退出码 1: Fatal Python error"));
    InstallReading absent;
    absent.program_directory = fs::path("C:/tools");
    InstallReading complete;
    complete.install_dir = fs::path("C:/Program Files/Ardentis");
    // The readings below are copies of a good one with little changed, so a different status comes
    // from the changed fields. Altering this base alters the changeable and incomplete cases too.
    complete.program_directory = complete.install_dir;
    InstallReading changeable_install = complete;
    changeable_install.install_dir = fs::path("C:/Ardentis");
    // A non-empty text here makes the check fail even though no file is missing, and the text is
    // repeated in what was found.
    changeable_install.changeable = "C:/Ardentis S-1-5-11 拥有写入权限";
    InstallReading incomplete = complete;
    incomplete.missing = {"WebView2Loader.dll", "python_service\\main.py"};
    ByteCodeReading compiled;
    compiled.folder = fs::path("C:/ProgramData/Ardentis/pycache");
    compiled.compiled_files = 42;
    // The folder is known but holds no compiled file. A default ByteCodeReading has no folder;
    // both give a warning, but with different found texts.
    ByteCodeReading empty_cache = compiled;
    empty_cache.compiled_files = 0;
    ElevatedInterpreterReading same;
    same.program = fs::path("C:/Program Files/Python312/python.exe");
    same.current = same.program;
    ElevatedInterpreterReading differs = same;
    // A different interpreter for the elevated run is no problem in itself: the check still passes
    // and only mentions the path that this run uses.
    differs.current = fs::path("C:/Users/bob/AppData/Local/Programs/Python/Python312/python.exe");
    ElevatedInterpreterReading changeable_python = same;
    changeable_python.program = fs::path("C:/Python312/python.exe");
    changeable_python.changeable = "C:/Python312 S-1-5-11 拥有写入权限";
    // Only the current interpreter is set, not one for the elevated run. That fails, because the
    // elevated search doesn't use a Python installed for the current user.
    ElevatedInterpreterReading user_only;
    user_only.current = differs.current;

    // A known problem and an unreadable value are kept apart: a 32-bit Windows fails, but a
    // Windows version that could not be read only warns. The service follows the same line, where
    // an error fails and a timeout warns. Rows that pass leave the expected fix empty, and the
    // others must give a part of it, since the test below refuses an empty one.
    return {
        {"os_linux", check_os({Family::posix, "Linux 6.1.0 (x86_64)", "", 64, ""}), Status::pass,
         "Linux 6.1.0 (x86_64)，64 位", ""},
        {"os_windows_build",
         check_os({Family::windows, "Windows 10 Pro 22H2", "19045.4291", 64, ""}), Status::pass,
         "Windows 10 Pro 22H2，内部版本 19045.4291，64 位", ""},
        {"os_windows_32_bit", check_os({Family::windows, "Windows 10 Pro", "19045", 32, ""}),
         Status::fail, "32 位", "64 位 Windows"},
        {"os_unreadable", check_os({Family::windows, "", "", 0, "Access is denied. (os error 5)"}),
         Status::warn, "无法读取系统版本: Access is denied.", "重新运行"},
        {"privilege_standard", check_privilege({false, "CORP\\bob", false}), Status::pass,
         "未提升（标准用户权限），用户 CORP\\bob", ""},
        {"privilege_system", check_privilege({true, "NT AUTHORITY\\SYSTEM", true}), Status::pass,
         "已提升（SYSTEM）", ""},
        {"privilege_user_unreadable", check_privilege({true, "", false}), Status::warn,
         "无法读取当前用户", "重新运行"},
        {"runtime_installed", check_webview2_runtime({true, "", "124.0.2478.80", ""}), Status::pass,
         "已安装，版本 124.0.2478.80", ""},
        {"runtime_missing",
         check_webview2_runtime({true, "", "", "The system cannot find the file specified."}),
         Status::fail, "未安装（The system cannot find the file specified.）", "WebView2 Runtime"},
        {"runtime_loader_missing",
         check_webview2_runtime({false, "The specified module could not be found.", "", ""}),
         Status::fail, "WebView2Loader.dll: The specified module", "重新安装"},
        {"interpreter_found", check_interpreter(interpreter_at("/usr/bin/python3"), Family::posix),
         Status::pass, "/usr/bin/python3，Python 3.11.2，64 位", ""},
        {"interpreter_launcher_names_the_real_program",
         check_interpreter(interpreter_at("C:/Windows/py.exe", "3.12.4", 64,
                                          "C:/Program Files/Python312/python.exe"),
                           Family::windows),
         Status::pass, "（实际程序 C:/Program Files/Python312/python.exe）", ""},
        {"interpreter_missing_linux", check_interpreter(no_interpreter(), Family::posix),
         Status::fail, "未找到 Python 解释器", "python3 软件包"},
        {"interpreter_missing_windows", check_interpreter(no_interpreter(), Family::windows),
         Status::fail, "未找到 Python 解释器", "为所有用户安装 64 位 Python 3"},
        {"interpreter_only_32_bit", check_interpreter(only_32, Family::windows), Status::fail,
         "只找到 32 位解释器: C:/Python311-32/python.exe", "64 位 Python 3"},
        {"interpreter_32_bit_on_windows",
         check_interpreter(interpreter_at("C:/py/python.exe", "3.11.2", 32), Family::windows),
         Status::fail, "32 位", "64 位 Python 3"},
        {"interpreter_python_2",
         check_interpreter(interpreter_at("/usr/bin/python", "2.7.18"), Family::posix),
         Status::fail, "Python 2.7.18", "安装 Python 3"},
        {"interpreter_does_not_start", check_interpreter(unstartable, Family::posix), Status::fail,
         "但无法以 -I -S -X utf8 启动: 退出码 1: Fatal Python error", "修复或重新安装该 Python"},
        {"elevated_same", check_interpreter_elevated(same), Status::pass, "（与本次运行相同）", ""},
        {"elevated_differs", check_interpreter_elevated(differs), Status::pass,
         "（本次运行使用 C:/Users/bob/", ""},
        {"elevated_changeable_by_users", check_interpreter_elevated(changeable_python),
         Status::fail, "C:/Python312/python.exe；C:/Python312 S-1-5-11 拥有写入权限",
         "将拒绝它。请为所有用户把 Python 3 安装到 C:\\Program Files 下"},
        {"elevated_only_the_users_own", check_interpreter_elevated(user_only), Status::fail,
         "未找到（不使用当前用户安装的 Python 与 PATH）", "为所有用户安装 64 位 Python 3"},
        {"service_answered",
         check_service_script(interpreter_at("/usr/bin/python3"), answered(kHealthyService)),
         Status::pass, "python -I -S -X utf8 main.py doctor 已应答", ""},
        {"service_without_interpreter", check_service_script(no_interpreter(), ServiceReading{}),
         Status::fail, "没有可用的 Python 解释器", "先按“Python 解释器”一项"},
        {"service_failed",
         check_service_script(
             interpreter_at("/usr/bin/python3"),
             failed("未找到 Python 服务脚本，请检查 python_service 资源是否已打包。")),
         Status::fail, "python -I -S -X utf8 main.py doctor 未能应答: 未找到 Python 服务脚本",
         "python_service 文件夹完整"},
        {"service_timed_out",
         check_service_script(interpreter_at("/usr/bin/python3"),
                              failed("Python 服务执行超时", true)),
         Status::warn, "未在 90 秒内完成", "稍后重新运行"},
        {"install_absent", check_install_dir(absent), Status::warn,
         "没有 HKLM\\SOFTWARE\\velto\\Ardentis 的 InstallDir；本程序运行于 C:/tools", "MSI"},
        {"install_complete", check_install_dir(complete), Status::pass,
         "C:/Program Files/Ardentis，文件齐全", ""},
        {"install_changeable_by_users", check_install_dir(changeable_install), Status::fail,
         "C:/Ardentis；C:/Ardentis S-1-5-11 拥有写入权限", "将拒绝它。请重新安装到"},
        {"install_incomplete", check_install_dir(incomplete), Status::fail,
         "缺少 WebView2Loader.dll、python_service\\main.py", "重新安装"},
        {"byte_code_present", check_byte_code(compiled), Status::pass, "42 个字节码文件", ""},
        {"byte_code_empty", check_byte_code(empty_cache), Status::warn, "尚无字节码",
         "以管理员身份运行一次"},
        {"byte_code_no_folder", check_byte_code({}), Status::warn, "不存在或不可信",
         "以管理员身份运行一次"},
        {"event_source_registered",
         check_event_source({true, "C:\\Program Files\\Ardentis\\ardentis.exe", true, ""}),
         Status::pass, "消息文件 C:\\Program Files\\Ardentis\\ardentis.exe", ""},
        {"event_source_missing", check_event_source({false, "", false, ""}), Status::warn,
         "未登记来源 Ardentis", "重新安装"},
        {"event_source_other_version",
         check_event_source({true, "C:\\old\\ardentis.exe", true, "", {301, 302}, ""}),
         Status::warn, "缺少事件 301、302 的文字", "重新安装"},
        {"event_source_unopenable",
         check_event_source({true, "C:\\x\\ardentis.exe", true, "", {}, "拒绝访问。"}),
         Status::warn, "无法打开: 拒绝访问。", "重新安装"},
        {"event_source_message_file_gone",
         check_event_source({true, "C:\\old\\ardentis.exe", false, ""}), Status::warn,
         "C:\\old\\ardentis.exe 不存在", "重新安装"},
    };
}

TEST(DoctorChecks, ReadingsGiveStatusFoundAndFix) {
    for (const Expected& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check.status, c.status);
        EXPECT_NE(c.check.found.find(c.found), std::string::npos) << c.check.found;
        if (c.status == Status::pass) {
            // A passing check must have no fix at all, so this compares the whole text and not a
            // part of it.
            EXPECT_EQ(c.check.fix, "");
        } else {
            // Guards the table itself: find() with an empty string matches at position 0 of any
            // text, so a row without an expected fix would pass the next test whatever the check
            // said.
            EXPECT_FALSE(c.fix.empty());
            EXPECT_NE(c.check.fix.find(c.fix), std::string::npos) << c.check.fix;
        }
        EXPECT_FALSE(c.check.name.empty());
    }
}

// What a registry value or a script says reaches a terminal: no control sequence, no second
// line, and a bounded length.
TEST(DoctorChecks, OutsideTextsAreOneSafeLine) {
    // One product name carries all three hazards: an escape character, a line break and far more
    // text than the limit checked below.
    const Check check =
        check_os({Family::windows, "Windows\x1b[2J 10\nPro" + std::string(5000, 'x'), "", 64, ""});
    EXPECT_EQ(check.found.find('\x1b'), std::string::npos);
    EXPECT_EQ(check.found.find('\n'), std::string::npos);
    // The escape character becomes the four visible characters \x1b and the line break becomes a
    // space, so the text stays readable and nothing is silently dropped at this point.
    EXPECT_NE(check.found.find("\\x1b[2J 10 Pro"), std::string::npos);
    EXPECT_LT(check.found.size(), 1024u);
}

// A complete, valid entry, so a test that changes one field knows what is being refused. The fix
// is filled in for a pass too, which lets a test see it being dropped.
nlohmann::json entry(const char* id, const char* status, const char* found = "f") {
    return {{"id", id}, {"status", status}, {"name", "名"}, {"found", found}, {"fix", "修"}};
}

TEST(DoctorServiceChecks, AnswersAreTakenOrReplacedByOneWarning) {
    struct Case {
        const char* name;
        nlohmann::json answer;
        // An answer is taken whole or not at all. In id_repeated the first entry is valid by
        // itself, yet it isn't kept either.
        std::vector<std::string> ids;  // empty: replaced by the warning
        std::string why;
    };
    nlohmann::json too_many = {{"checks", nlohmann::json::array()}};
    // The ids run from c0 to c64 and are all different, so the 65 entries can be refused for their
    // number but not for a repeated id.
    for (int i = 0; i < 65; ++i) {
        too_many["checks"].push_back(entry(("c" + std::to_string(i)).c_str(), "pass"));
    }
    // In list_not_array the inner braces hold a single pair led by a string, so "checks" becomes
    // the object {"id":"x"} and not an array. In field_missing both found and fix are absent, and
    // the reason names found.
    const Case cases[] = {
        {"healthy", kHealthyService, {"evidence_folder", "store", "log_chain"}, ""},
        {"no_list", nlohmann::json::array(), {}, "缺少 checks 列表"},
        {"list_not_array", {{"checks", {{"id", "x"}}}}, {}, "缺少 checks 列表"},
        {"entry_not_object", {{"checks", {1}}}, {}, "不是 JSON 对象"},
        {"field_missing",
         {{"checks", {{{"id", "store"}, {"status", "pass"}, {"name", "n"}}}}},
         {},
         "缺少文本字段 found"},
        {"status_unknown", {{"checks", {entry("store", "ok")}}}, {}, "状态无效"},
        {"id_malformed", {{"checks", {entry("Store\x1b", "pass")}}}, {}, "标识无效: Store\\x1b"},
        {"id_repeated",
         {{"checks", {entry("store", "pass"), entry("store", "fail")}}},
         {},
         "标识重复"},
        // The service cannot stand in for one of the program's own checks.
        {"id_of_a_native_check", {{"checks", {entry("interpreter", "pass")}}}, {}, "标识重复"},
        {"too_many", too_many, {}, "检查项过多（65 项）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checks = service_checks(answered(c.answer));
        if (c.ids.empty()) {
            // ASSERT and not EXPECT, because the lines below index checks[0], which must exist.
            ASSERT_EQ(checks.size(), 1u);
            // The warning has the same id whatever the reason was; only the found text tells the
            // cases apart.
            EXPECT_EQ(checks[0].id, kServiceChecksId);
            EXPECT_EQ(checks[0].status, Status::warn);
            EXPECT_NE(checks[0].found.find(c.why), std::string::npos) << checks[0].found;
            EXPECT_FALSE(checks[0].fix.empty());
        } else {
            std::vector<std::string> ids;
            for (const Check& check : checks) {
                ids.push_back(check.id);
            }
            // Comparing the vectors also checks that the service's own order is kept.
            EXPECT_EQ(ids, c.ids);
        }
    }
}

TEST(DoctorServiceChecks, FixIsDroppedForPassAndSuppliedForTheRest) {
    nlohmann::json pass = entry("store", "pass");
    nlohmann::json warn = entry("log_chain", "warn");
    // A missing fix is tolerated and replaced by a standard sentence, unlike a missing found,
    // which makes the whole answer be refused.
    warn.erase("fix");
    nlohmann::json fail = entry("evidence_folder", "fail", "owner\x1b[31m bob\r\n");
    const auto checks = service_checks(answered({{"checks", {pass, warn, fail}}}));
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].fix, "");
    EXPECT_EQ(checks[1].fix, "（服务脚本未给出建议）");
    EXPECT_EQ(checks[2].fix, "修");
    // The escape is made visible as in the native checks, and the closing \r\n leaves no trailing
    // space behind.
    EXPECT_EQ(checks[2].found, "owner\\x1b[31m bob");
}

TEST(DoctorAllChecks, OrderAndWhatStandsInForAServiceThatDidNotAnswer) {
    // The WebView2, install, byte code and event source readings stay unset, and an unset reading
    // adds no check to the list, not even a warning.
    PlatformReadings linux_box;
    linux_box.os = {Family::posix, "Linux 6.1.0 (x86_64)", "", 64, ""};
    linux_box.privilege = {false, "bob", false};
    PlatformReadings windows_box;
    windows_box.os = {Family::windows, "Windows 11 Pro 23H2", "22631.3447", 64, ""};
    windows_box.privilege = {false, "CORP\\bob", false};
    windows_box.webview2 = RuntimeReading{true, "", "124.0", ""};
    windows_box.separate_elevated_search = true;
    // An empty reading that is set differs from an unset one: these three each give a check, and
    // it is a warning.
    windows_box.install = InstallReading{};
    windows_box.byte_code = ByteCodeReading{};
    windows_box.event_source = EventSourceReading{};
    ElevatedInterpreterReading elevated;
    elevated.program = fs::path("C:/Program Files/Python312/python.exe");

    // Joins id and status, as in "os:pass", so that one comparison covers which checks are
    // present, their order and their result.
    const auto ids = [](const std::vector<Check>& checks) {
        std::vector<std::string> found;
        for (const Check& check : checks) {
            found.push_back(check.id + ":" + std::string(status_key(check.status)));
        }
        return found;
    };
    EXPECT_EQ(ids(all_checks(linux_box, interpreter_at("/usr/bin/python3"), std::nullopt,
                             answered(kHealthyService))),
              (std::vector<std::string>{"os:pass", "privilege:pass", "interpreter:pass",
                                        "service_script:pass", "evidence_folder:pass", "store:pass",
                                        "log_chain:pass"}));
    // No interpreter: the service never ran, which its own check already says; nothing else
    // stands in for its checks.
    EXPECT_EQ(ids(all_checks(linux_box, no_interpreter(), std::nullopt, ServiceReading{})),
              (std::vector<std::string>{"os:pass", "privilege:pass", "interpreter:fail",
                                        "service_script:fail"}));
    // The service was started and failed. Its own check says so, and no service_checks warning is
    // added on top.
    EXPECT_EQ(ids(all_checks(linux_box, interpreter_at("/usr/bin/python3"), std::nullopt,
                             failed("Python 服务异常退出（退出码 1）"))),
              (std::vector<std::string>{"os:pass", "privilege:pass", "interpreter:pass",
                                        "service_script:fail"}));
    // The script did answer, so service_script passes, but the answer has no checks list. The
    // service_checks warning therefore takes the place of the service's entries, at the end, after
    // the native checks.
    EXPECT_EQ(ids(all_checks(windows_box, interpreter_at("C:/py/python.exe"), elevated,
                             answered({{"answer", 1}}))),
              (std::vector<std::string>{"os:pass", "privilege:pass", "webview2_runtime:pass",
                                        "interpreter:pass", "interpreter_elevated:pass",
                                        "service_script:pass", "install_dir:warn", "byte_code:warn",
                                        "event_source:warn", "service_checks:warn"}));
}

TEST(DoctorOs, NamesWindows11ByItsBuild) {
    struct Case {
        const char* product;
        unsigned long build;
        const char* name;
    };
    // Both the build and the product text decide. Build 22000 turns "Windows 10 Enterprise" into
    // "Windows 11 Enterprise", while 19045 leaves the name alone. "Windows 100" stays as it is
    // because "Windows 10" must end there as a word, and a Server name is kept even at build
    // 26100.
    for (const Case& c : {
             Case{"Windows 10 Pro", 26100, "Windows 11 Pro"},
             Case{"Windows 10 Enterprise", 22000, "Windows 11 Enterprise"},
             Case{"Windows 10 Pro", 19045, "Windows 10 Pro"},
             Case{"Windows 10 Pro", 0, "Windows 10 Pro"},  // no build known
             Case{"Windows 11 Pro", 26100, "Windows 11 Pro"},
             Case{"Windows 10", 22631, "Windows 11"},
             Case{"Windows 100", 22631, "Windows 100"},
             Case{"Windows Server 2022 Standard", 20348, "Windows Server 2022 Standard"},
             Case{"Windows Server 2025 Datacenter", 26100, "Windows Server 2025 Datacenter"},
         }) {
        EXPECT_EQ(windows_product_name(c.product, c.build), c.name) << c.product << " " << c.build;
    }
}

TEST(DoctorProbe, ReadsVersionBitsAndProgram) {
    struct Case {
        const char* output;
        bool ok;
        std::string version;
        int bits;
        std::string executable;
    };
    // The output is version, bits and path, parted by spaces. The path is all the rest of the
    // line, so "Program Files" and "Python 312" keep their spaces, and a closing \n or \r\n is cut
    // off but not required. A bit count of 48 is a number but is still refused.
    const Case cases[] = {
        {"3.11.2 64 /usr/bin/python3.11\n", true, "3.11.2", 64, "/usr/bin/python3.11"},
        {"3.12.4 64 C:\\Program Files\\Python 312\\python.exe\r\n", true, "3.12.4", 64,
         "C:\\Program Files\\Python 312\\python.exe"},
        {"3.8.10 32 C:\\py\\python.exe", true, "3.8.10", 32, "C:\\py\\python.exe"},
        {"", false, "", 0, ""},
        {"3.11.2 sixty-four /x", false, "", 0, ""},
        {"3.11.2 48 /x", false, "", 0, ""},
        {"{\"args\": []}", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto probe = parse_probe(c.output);
        // Must stop the test on a mismatch: below, the value is read in one case and the error in
        // the other, and reading the wrong side of a std::expected is undefined behaviour.
        ASSERT_EQ(probe.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(probe->version, c.version);
            EXPECT_EQ(probe->bits, c.bits);
            EXPECT_EQ(probe->executable, c.executable);
        } else {
            EXPECT_NE(probe.error().find("无法识别的版本信息"), std::string::npos);
        }
    }
}

TEST(DoctorOptions, OnlyJsonOnce) {
    using Args = std::vector<std::string>;
    EXPECT_FALSE(parse_options(Args{})->json);
    EXPECT_TRUE(parse_options(Args{"--json"})->json);
    // A repeated --json is refused, not ignored. Each list has at least one element, which the
    // back() in the failure message relies on.
    for (const Args& bad : {Args{"--bogus"}, Args{"--json", "--json"}, Args{"{}"}, Args{"-j"}}) {
        EXPECT_FALSE(parse_options(bad).has_value()) << bad.back();
    }
}

// One check of each status, in the order pass, fail, warn. The report tests depend on both the
// texts and the positions; index 2 is picked out as the warning.
std::vector<Check> sample() {
    return {{"os", Status::pass, "操作系统", "Linux", ""},
            {"interpreter", Status::fail, "Python 解释器", "未找到 Python 解释器", "安装 Python"},
            {"byte_code", Status::warn, "字节码缓存", "尚无字节码", "运行一次"}};
}

TEST(DoctorReport, TextHasAMarkedLinePerCheckAndAFixUnderEachProblem) {
    // The rows keep the order of the checks, but the closing line counts passes, then warnings,
    // then failures.
    EXPECT_EQ(render_text(sample()),
              "[通过] 操作系统: Linux\n"
              "[失败] Python 解释器: 未找到 Python 解释器\n"
              "       处理: 安装 Python\n"
              "[警告] 字节码缓存: 尚无字节码\n"
              "       处理: 运行一次\n"
              "共 3 项: 通过 1，警告 1，失败 1\n");
}

TEST(DoctorReport, JsonIsOneObjectWithTheDocumentedKeysInOrder) {
    // Compared as text because a parsed nlohmann::json object sorts its keys and would hide a
    // change in their order. This also fixes the absence of spaces and the single closing line
    // break.
    EXPECT_EQ(render_json(sample()),
              R"({"ok":false,"checks":[)"
              R"({"id":"os","status":"pass","name":"操作系统","found":"Linux","fix":""},)"
              R"({"id":"interpreter","status":"fail","name":"Python 解释器",)"
              R"("found":"未找到 Python 解释器","fix":"安装 Python"},)"
              R"({"id":"byte_code","status":"warn","name":"字节码缓存","found":"尚无字节码",)"
              R"("fix":"运行一次"}]})"
              "\n");
    // A warning alone leaves ok true; in the full sample it is the failed interpreter that makes
    // it false.
    const auto warn_only = std::vector<Check>{sample()[2]};
    EXPECT_EQ(nlohmann::json::parse(render_json(warn_only)).at("ok"), true);
}

// The service source returns its reading without looking at the interpreter, so the caller must
// pass two that fit together, such as no_interpreter() with an empty ServiceReading.
Sources fixed_sources(InterpreterReading interpreter, ServiceReading service) {
    Sources sources;
    sources.platform = [] {
        PlatformReadings readings;
        readings.os = {Family::posix, "Linux 6.1.0 (x86_64)", "", 64, ""};
        readings.privilege = {false, "bob", false};
        return readings;
    };
    // Captured by value, since the returned sources outlive this function's parameters.
    sources.interpreter = [interpreter] { return interpreter; };
    // No separate elevated interpreter, so the list has no interpreter_elevated check.
    sources.elevated = [](const PlatformReadings&, const InterpreterReading&) {
        return std::optional<ElevatedInterpreterReading>();
    };
    sources.service = [service](const InterpreterReading&) { return service; };
    return sources;
}

TEST(DoctorRun, ExitStatusFollowsFailuresNotWarnings) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run({.json = true}, out, err,
                  fixed_sources(interpreter_at("/usr/bin/python3"), answered(kHealthyService))),
              0);
    EXPECT_EQ(nlohmann::json::parse(out.str()).at("ok"), true);
    EXPECT_EQ(err.str(), "");

    nlohmann::json warned = kHealthyService;
    // Changes log_chain, the third entry, in a copy; the shared healthy answer stays as it is for
    // the other tests.
    warned["checks"][2]["status"] = "warn";
    std::ostringstream warn_out;
    EXPECT_EQ(
        run({}, warn_out, err, fixed_sources(interpreter_at("/usr/bin/python3"), answered(warned))),
        0);
    EXPECT_NE(warn_out.str().find("[警告] 日志链: 完整"), std::string::npos);

    // A fresh stream for each run, so the search below can't match text printed by an earlier one.
    std::ostringstream failed_out;
    EXPECT_EQ(run({}, failed_out, err, fixed_sources(no_interpreter(), ServiceReading{})), 1);
    EXPECT_NE(failed_out.str().find("[失败] Python 解释器"), std::string::npos);
}

// The README's table of check ids, in its section "Diagnosing an endpoint": every id doctor
// can print is there, and nothing is there that doctor does not know.
std::set<std::string> readme_ids() {
    // The build must define ARDENTIS_SOURCE_DIR. If the file can't be opened, the loop reads
    // nothing and the result is an empty set, which the test below reports by itself.
    std::ifstream in(fs::path(ARDENTIS_SOURCE_DIR) / "README.md");
    std::string line;
    bool in_section = false;
    bool in_table = false;
    std::set<std::string> ids;
    while (std::getline(in, line)) {
        // The next heading of this level ends the section. A "### " heading doesn't match, because
        // its third character is not a space, so subsections still belong to it.
        if (line.starts_with("## ")) {
            in_section = line == "## Diagnosing an endpoint";
            continue;
        }
        // A table lasts only as long as its lines start with a bar; a later table in the section
        // counts only if it has its own "| id |" header.
        if (!line.starts_with("|")) {
            in_table = false;
        } else if (in_section && line.starts_with("| id |")) {
            in_table = true;
        }
        // | `id` | name | meaning |
        if (in_table && line.starts_with("| `")) {
            // The id starts at index 3, after the bar, the space and the backtick. For "| `store`
            // |" the closing backtick is at 8, so substr(3, 5) gives "store". A row without a
            // closing backtick adds nothing.
            const auto end = line.find('`', 3);
            if (end != std::string::npos) {
                ids.insert(line.substr(3, end - 3));
            }
        }
    }
    return ids;
}

// The service's ids, as the service command answers them (product_<id> per catalog product).
const std::set<std::string> kServiceIds = {
    "evidence_folder",      "store",         "log_chain",
    "event_writes",         "powershell",    "firewall_profiles",
    "firewall_local_rules", "blocked_ports", "remote_desktop",
    "product_<id>",         "intune_tool",   "own_signatures"};

TEST(DoctorReadme, TableListsEveryCheckAndNoOther) {
    const auto documented = readme_ids();
    // Stops here with a clear message when the heading or the table header was renamed, instead of
    // showing each id as missing.
    ASSERT_FALSE(documented.empty()) << "no check table under \"## Diagnosing an endpoint\"";
    std::set<std::string> known(kServiceIds);
    for (const std::string_view id : kNativeIds) {
        known.insert(std::string(id));
    }
    known.insert(std::string(kServiceChecksId));
    // Equality checks both directions: an undocumented id and a documented but unknown one both
    // fail. The product row is compared as the literal text product_<id>, so the README must spell
    // it that way.
    EXPECT_EQ(documented, known);
}

}  // namespace
}  // namespace ardentis::doctor
