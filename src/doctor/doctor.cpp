/*
 * Turns readings of the machine into pass, warn or fail checks and reports them as text or JSON.
 * run asks its Sources in a fixed order, because the elevated search needs the platform and
 * interpreter readings and the service needs the interpreter. all_checks then maps each reading to
 * a Check and appends the checks the service script reports, once they have been validated.
 * system_sources supplies the readers that really start Python and the script, while the check
 * functions work from the readings handed to them. A failed check makes the exit status 1; a
 * warning does not.
 */
#include "doctor/doctor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "runner/process.hpp"
#include "runner/runner.hpp"
#include "text/utf8.hpp"
#include "win32/webview2_runtime.hpp"

namespace ardentis::doctor {
namespace {

namespace fs = std::filesystem;

// u8string gives char8_t text, which does not convert to std::string. Copying it unit by unit
// keeps the UTF-8 bytes, whatever encoding the platform uses for paths.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// `fix` is the advice shown with a check. The passing checks built here leave it out; the warnings
// and failures each give one.
Check make(std::string_view id, Status status, std::string_view name, std::string found,
           std::string fix = {}) {
    return {std::string(id), status, std::string(name), std::move(found), std::move(fix)};
}

// One line of a report: a text from elsewhere (the registry, a script, the system) keeps no
// control character and no line break, and stays short.
constexpr std::size_t kMaxFieldBytes = 1024;
// 64 entries are accepted; with a 65th, service_checks drops the whole list and gives one warning.
constexpr std::size_t kMaxServiceChecks = 64;

// Line feeds and tabs left after sanitizing become spaces one for one, so the text does not grow
// past the limit again. Trimming comes last: a trailing line feed first becomes a space and then
// disappears.
std::string one_line(std::string_view text, std::size_t max_bytes = kMaxFieldBytes) {
    std::string safe = text::sanitize_error_text(text, max_bytes);
    std::replace(safe.begin(), safe.end(), '\n', ' ');
    std::replace(safe.begin(), safe.end(), '\t', ' ');
    return std::string(text::trim_unicode_white_space(safe));
}

constexpr std::string_view kReinstall = "用 Ardentis 安装包（MSI）修复或重新安装";

std::string interpreter_fix(Family family) {
    if (family == Family::windows) {
        return "为所有用户安装 64 位 Python 3（Python 官方安装程序，选择“为所有用户安装”），"
               "或把 python.exe 放在本程序旁；安装后重新运行 ardentis-cli doctor";
    }
    return "安装 Python 3（例如 python3 软件包），并确保 python 或 python3 在 PATH 中，"
           "或放在本程序旁；安装后重新运行 ardentis-cli doctor";
}

// Takes 1 to 64 characters, so `event_source` passes while `Event-Source` and an empty id do not.
// The explicit ranges do not depend on the locale, as isalnum would.
bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The comparison is with JSON strings and case counts, so "PASS", a number or null gives nullopt,
// and service_check then refuses the entry rather than assume a status.
std::optional<Status> parse_status(const nlohmann::json& value) {
    if (value == "pass") {
        return Status::pass;
    }
    if (value == "warn") {
        return Status::warn;
    }
    if (value == "fail") {
        return Status::fail;
    }
    return std::nullopt;
}

// Reads one entry of the script's list. `taken` holds the ids already used, the native checks' ids
// among them, so the script cannot add a second `os` check.
std::expected<Check, std::string> service_check(const nlohmann::json& entry,
                                                const std::set<std::string>& taken) {
    if (!entry.is_object()) {
        return std::unexpected(std::string("检查项不是 JSON 对象"));
    }
    // All four fields are proved to be text before any is used, so the get<std::string>() calls
    // further down cannot throw.
    for (const char* key : {"id", "status", "name", "found"}) {
        if (!entry.contains(key) || !entry.at(key).is_string()) {
            return std::unexpected("检查项缺少文本字段 " + std::string(key));
        }
    }
    const std::string id = entry.at("id").get<std::string>();
    // Until this passes, the id is foreign text and is quoted shortened and sanitized. Afterwards
    // it is plain ASCII, and the later errors quote it directly.
    if (!valid_id(id)) {
        return std::unexpected("检查项标识无效: " + one_line(id, 80));
    }
    if (taken.contains(id)) {
        return std::unexpected("检查项标识重复: " + id);
    }
    const auto status = parse_status(entry.at("status"));
    if (!status) {
        return std::unexpected("检查项 " + id + " 的状态无效");
    }
    std::string fix;
    // The advice is optional: if it is absent or not text it stays empty, and service_checks
    // decides what stands in for it.
    if (entry.contains("fix") && entry.at("fix").is_string()) {
        fix = one_line(entry.at("fix").get<std::string>());
    }
    return Check{id, *status, one_line(entry.at("name").get<std::string>(), 200),
                 one_line(entry.at("found").get<std::string>()), std::move(fix)};
}

}  // namespace

// Gives the same words that parse_status accepts. A value outside the enumeration falls through to
// "fail", so it shows up as the worst status.
std::string_view status_key(Status status) {
    switch (status) {
        case Status::pass:
            return "pass";
        case Status::warn:
            return "warn";
        case Status::fail:
            return "fail";
    }
    return "fail";
}

// The label for the text report, where the JSON report uses status_key; it falls back to the worst
// status in the same way.
std::string_view status_mark(Status status) {
    switch (status) {
        case Status::pass:
            return "通过";
        case Status::warn:
            return "警告";
        case Status::fail:
            return "失败";
    }
    return "失败";
}

// Windows 11 still gives "Windows 10" as its product name in the registry, so the build number
// decides. "Windows 10 Pro" with build 22631 becomes "Windows 11 Pro"; with build 19045 it stays
// as it is.
std::string windows_product_name(std::string product, unsigned long build) {
    constexpr std::string_view kTen = "Windows 10";
    constexpr unsigned long kFirstElevenBuild = 22000;
    // After "Windows 10" the name must end or go on with a space, so a longer word such as
    // "Windows 10X" is left alone. A name like "Windows Server 2022" does not match either.
    if (build >= kFirstElevenBuild && product.starts_with(kTen) &&
        (product.size() == kTen.size() || product[kTen.size()] == ' ')) {
        product.replace(0, kTen.size(), "Windows 11");
    }
    return product;
}

Check check_os(const OsReading& reading) {
    constexpr std::string_view id = "os";
    constexpr std::string_view name = "操作系统";
    // A version that could not be read only warns, so it does not by itself turn the exit status
    // to 1.
    if (reading.name.empty()) {
        return make(
            id, Status::warn, name,
            "无法读取系统版本" +
                (reading.failure.empty() ? std::string() : ": " + one_line(reading.failure)),
            "确认本程序有权读取系统信息后重新运行 ardentis-cli doctor");
    }
    std::string found = one_line(reading.name, 200);
    if (!reading.build.empty()) {
        found += "，内部版本 " + one_line(reading.build, 60);
    }
    // 0 stands for an unknown width: it is left out of the text, and it does not fail the 32-bit
    // test below either.
    if (reading.bits != 0) {
        found += "，" + std::to_string(reading.bits) + " 位";
    }
    if (reading.family == Family::windows && reading.bits == 32) {
        return make(id, Status::fail, name, std::move(found),
                    "Ardentis 只支持 64 位 Windows 10 或更新版本");
    }
    return make(id, Status::pass, name, std::move(found));
}

Check check_privilege(const PrivilegeReading& reading) {
    constexpr std::string_view id = "privilege";
    constexpr std::string_view name = "运行权限";
    std::string found = reading.elevated ? "已提升（管理员）" : "未提升（标准用户权限）";
    // Replaces the text chosen above, so SYSTEM is named whatever `elevated` says.
    if (reading.system) {
        found = "已提升（SYSTEM）";
    }
    // Running without elevation is no fault here: both levels pass, and only an unreadable user
    // name lowers the status, to a warning.
    if (reading.user.empty()) {
        return make(id, Status::warn, name, found + "，无法读取当前用户",
                    "确认当前账户信息可读后重新运行 ardentis-cli doctor");
    }
    return make(id, Status::pass, name, found + "，用户 " + one_line(reading.user, 200));
}

Check check_webview2_runtime(const RuntimeReading& reading) {
    constexpr std::string_view id = "webview2_runtime";
    constexpr std::string_view name = "WebView2 运行时";
    // Tested before the version, so a missing loader is reported as such and not as a runtime that
    // is not installed.
    if (!reading.loader_found) {
        return make(id, Status::fail, name,
                    "无法使用本程序旁的 WebView2Loader.dll" +
                        (reading.loader_failure.empty() ? std::string()
                                                        : ": " + one_line(reading.loader_failure)),
                    std::string(kReinstall) + "（WebView2Loader.dll 随程序安装）");
    }
    // An empty version is how the reading says that no runtime was found; the reason, if there is
    // one, is added in brackets.
    if (reading.version.empty()) {
        return make(id, Status::fail, name,
                    "未安装" + (reading.runtime_failure.empty()
                                    ? std::string()
                                    : "（" + one_line(reading.runtime_failure) + "）"),
                    std::string(win32::install_webview2_runtime) + "，否则桌面程序的窗口无法打开");
    }
    return make(id, Status::pass, name, "已安装，版本 " + one_line(reading.version, 100));
}

// The tests go from the program being found, to its starting, to its version, to its width. Each
// relies on the one before, and the first that fails decides the status and the advice.
Check check_interpreter(const InterpreterReading& reading, Family family) {
    constexpr std::string_view id = "interpreter";
    constexpr std::string_view name = "Python 解释器";
    if (!reading.program) {
        // A 32-bit interpreter is mentioned only when the search gave no usable program, to
        // explain why one that is installed was not taken.
        if (reading.only_32_bit) {
            return make(id, Status::fail, name,
                        "只找到 32 位解释器: " + one_line(utf8(*reading.only_32_bit)),
                        interpreter_fix(family));
        }
        return make(id, Status::fail, name, "未找到 Python 解释器", interpreter_fix(family));
    }
    // `found` grows as more becomes known, so each later return shows everything learned up to
    // that point.
    std::string found = one_line(utf8(*reading.program));
    for (const std::string& argument : reading.leading_arguments) {
        found += " " + one_line(argument, 60);
    }
    // `probe` holds either an error or a value: error() may be read only in this branch, and the
    // value only after it.
    if (!reading.probe) {
        return make(id, Status::fail, name,
                    found + "，但无法以 " + interpreter_options_text() +
                        " 启动: " + one_line(reading.probe.error()),
                    "修复或重新安装该 Python，或按以下方式另装一个: " + interpreter_fix(family));
    }
    const InterpreterProbe& probe = *reading.probe;
    found += "，Python " + one_line(probe.version, 40) + "，" + std::to_string(probe.bits) + " 位";
    // Python may report another executable than the one started, as when a launcher such as py
    // starts it. The paths are compared as written, without asking the file system.
    if (!probe.executable.empty() && fs::path(probe.executable) != *reading.program) {
        found += "（实际程序 " + one_line(probe.executable) + "）";
    }
    // The dot belongs to the test: "3.12.1" passes, "2.7.18" and "30.1" do not. No minor version
    // is required.
    if (!probe.version.starts_with("3.")) {
        return make(id, Status::fail, name, std::move(found), interpreter_fix(family));
    }
    // Only Windows insists on 64 bits; on other systems a 32-bit Python 3 passes.
    if (family == Family::windows && probe.bits != 64) {
        return make(id, Status::fail, name, std::move(found), interpreter_fix(family));
    }
    return make(id, Status::pass, name, std::move(found));
}

// Judges the interpreter that a run as administrator would pick, which can differ from the one
// this run uses.
Check check_interpreter_elevated(const ElevatedInterpreterReading& reading) {
    constexpr std::string_view id = "interpreter_elevated";
    constexpr std::string_view name = "管理员运行时的解释器";
    const std::string fix =
        "整改以管理员身份运行，只使用本程序旁的 python.exe 或为所有用户（HKLM）登记的 64 位 "
        "Python 3；请为所有用户安装 64 位 Python 3";
    if (!reading.program) {
        std::string found = reading.only_32_bit
                                ? "只找到 32 位解释器: " + one_line(utf8(*reading.only_32_bit))
                                : std::string("未找到（不使用当前用户安装的 Python 与 PATH）");
        return make(id, Status::fail, name, std::move(found), fix);
    }
    std::string found = one_line(utf8(*reading.program));
    // Finding a program is not enough: when `changeable` holds a reason, an elevated run refuses
    // that program, so the check fails and quotes the reason.
    if (reading.changeable) {
        return make(id, Status::fail, name, found + "；" + one_line(*reading.changeable),
                    "整改以管理员身份运行时将拒绝它。" + std::string(kUntrustedInterpreterFix));
    }
    // In an elevated run the ordinary search already looked with elevated rights, so the two
    // programs count as the same without comparing. If this run found no interpreter at all,
    // neither note is added.
    if (reading.this_run_elevated || (reading.current && *reading.current == *reading.program)) {
        found += "（与本次运行相同）";
    } else if (reading.current) {
        found += "（本次运行使用 " + one_line(utf8(*reading.current)) + "）";
    }
    return make(id, Status::pass, name, std::move(found));
}

Check check_service_script(const InterpreterReading& interpreter, const ServiceReading& service) {
    constexpr std::string_view id = "service_script";
    constexpr std::string_view name = "服务脚本";
    const std::string fix =
        "确认程序旁的 python_service 文件夹完整且与程序同一版本，并按“Python 解释器”一项的建议"
        "确认解释器可用；仍失败时" +
        std::string(kReinstall);
    // With no interpreter the script never started, so the advice leads to Python and not to the
    // script's own files.
    if (!service.ran || !interpreter.program) {
        return make(id, Status::fail, name, "未运行：没有可用的 Python 解释器",
                    "先按“Python 解释器”一项的建议安装 Python");
    }
    if (!service.answer) {
        // A time-out only warns, because the script did start; every other missing answer fails.
        if (service.timed_out) {
            return make(
                id, Status::warn, name,
                "已启动，但服务诊断未在 " + std::to_string(kServiceTimeout.count()) + " 秒内完成",
                "稍后重新运行 ardentis-cli doctor；仍超时请检查系统负载与 PowerShell");
        }
        return make(id, Status::fail, name,
                    "python " + interpreter_options_text() +
                        " main.py doctor 未能应答: " + one_line(service.answer.error()),
                    fix);
    }
    // Any JSON answer passes here, whatever it holds. Its contents are judged in service_checks,
    // which adds a warning of its own when it cannot read them.
    return make(id, Status::pass, name,
                "python " + interpreter_options_text() + " main.py doctor 已应答（服务包可导入）");
}

Check check_install_dir(const InstallReading& reading) {
    constexpr std::string_view id = "install_dir";
    constexpr std::string_view name = "安装目录";
    // With no registered folder the check only warns, while a registered folder that lacks files
    // or that others can change fails.
    if (!reading.install_dir) {
        std::string found = "注册表中没有 HKLM\\SOFTWARE\\velto\\Ardentis 的 InstallDir";
        if (!reading.failure.empty()) {
            found += "（" + one_line(reading.failure) + "）";
        }
        if (reading.program_directory) {
            found += "；本程序运行于 " + one_line(utf8(*reading.program_directory));
        }
        return make(id, Status::warn, name, std::move(found),
                    "未经安装包安装；部署脚本与事件日志需要它: " + std::string(kReinstall));
    }
    std::string found = one_line(utf8(*reading.install_dir));
    if (!reading.missing.empty()) {
        found += "，缺少";
        for (std::size_t i = 0; i < reading.missing.size(); ++i) {
            // A space comes before the first name and "、" before each later one, so the missing
            // files a and b read "，缺少 a、b".
            found += (i == 0 ? " " : "、") + one_line(reading.missing[i], 200);
        }
        return make(id, Status::fail, name, std::move(found), std::string(kReinstall));
    }
    // Comes after the missing files, so a folder with both problems reports what is missing first.
    if (reading.changeable) {
        return make(id, Status::fail, name, found + "；" + one_line(*reading.changeable),
                    "整改以管理员身份运行时将拒绝它。" + std::string(kUntrustedInstallFix));
    }
    found += "，文件齐全";
    // Normalizing makes C:\A\.\B equal to C:\A\B, but it works on the text alone and resolves no
    // links. A difference only adds a note; the check still passes.
    if (reading.program_directory && !reading.program_directory->empty() &&
        fs::path(*reading.program_directory).lexically_normal() !=
            fs::path(*reading.install_dir).lexically_normal()) {
        found += "；本程序运行于别处: " + one_line(utf8(*reading.program_directory));
    }
    return make(id, Status::pass, name, std::move(found));
}

// Gives at worst a warning: without the folder, the service scripts are just compiled again at
// each run.
Check check_byte_code(const ByteCodeReading& reading) {
    constexpr std::string_view id = "byte_code";
    constexpr std::string_view name = "字节码缓存";
    if (!reading.folder) {
        // An elevated run could have made the folder itself, so its text points to the access list
        // of the evidence folder; a standard user only learns that every run compiles anew.
        return make(id, Status::warn, name,
                    reading.elevated ? "字节码文件夹无法建立或不可信（见证据文件夹的访问列表）"
                                     : "字节码文件夹不存在或不可信，每次运行都重新编译服务脚本",
                    "以管理员身份运行一次 ardentis-cli check，它会在证据文件夹下建立字节码文件夹"
                    "（只有管理员可写）");
    }
    const std::string folder = one_line(utf8(*reading.folder));
    if (reading.compiled_files == 0) {
        return make(id, Status::warn, name, folder + "，尚无字节码",
                    "以管理员身份运行一次 ardentis-cli check，服务脚本会在那里编译");
    }
    return make(id, Status::pass, name,
                folder + "，" + std::to_string(reading.compiled_files) + " 个字节码文件");
}

// The tests follow what Event Viewer needs to show a text: a registered source, a message file
// that exists, one that opens, and one that holds the program's event ids. The first that is not
// met gives the warning; none of them fails the check.
Check check_event_source(const EventSourceReading& reading) {
    constexpr std::string_view id = "event_source";
    constexpr std::string_view name = "事件日志来源";
    if (!reading.registered) {
        std::string found = "应用程序日志中未登记来源 Ardentis";
        if (!reading.failure.empty()) {
            found += "（" + one_line(reading.failure) + "）";
        }
        return make(id, Status::warn, name, std::move(found),
                    "启动失败将无法写入事件查看器: " + std::string(kReinstall));
    }
    if (reading.message_file.empty() || !reading.message_file_exists) {
        return make(id, Status::warn, name,
                    "已登记，但消息文件" + (reading.message_file.empty()
                                                ? std::string("未设置")
                                                : " " + one_line(reading.message_file) + " 不存在"),
                    "事件查看器将无法显示本程序的文字: " + std::string(kReinstall));
    }
    // Tested before the ids, so a file that could not be opened is not described as one that lacks
    // texts.
    if (!reading.unreadable.empty()) {
        return make(id, Status::warn, name,
                    "已登记，但消息文件 " + one_line(reading.message_file) +
                        " 无法打开: " + one_line(reading.unreadable),
                    "事件查看器可能无法显示本程序的文字: " + std::string(kReinstall));
    }
    if (!reading.missing_ids.empty()) {
        std::string ids;
        for (const unsigned long event_id : reading.missing_ids) {
            // The separator goes in front of every id but the first, so 1 and 3 read "1、3".
            ids += (ids.empty() ? "" : "、") + std::to_string(event_id);
        }
        return make(id, Status::warn, name,
                    "已登记，但消息文件 " + one_line(reading.message_file) + " 缺少事件 " + ids +
                        " 的文字（另一版本的程序）",
                    "这些事件在事件查看器中将没有说明文字: " + std::string(kReinstall));
    }
    return make(id, Status::pass, name,
                "已登记，消息文件 " + one_line(reading.message_file) + "，本程序的事件 ID 齐全");
}

std::vector<Check> service_checks(const ServiceReading& service) {
    // No answer gives no checks, since check_service_script already reports that case.
    if (!service.ran || !service.answer) {
        return {};
    }
    // One entry that cannot be accepted replaces the whole list with this single warning; entries
    // already read are dropped too, so a report never shows part of the script's list.
    const auto unreadable = [](std::string why) {
        return std::vector<Check>{
            make(kServiceChecksId, Status::warn, "服务检查",
                 "服务脚本的诊断结果无法识别: " + one_line(why),
                 "python_service 可能与本程序版本不一致: " + std::string(kReinstall))};
    };
    const nlohmann::json& answer = *service.answer;
    // The order counts: at throws on a value that is not an object or lacks the key, so it is
    // reached only after both have been tested.
    if (!answer.is_object() || !answer.contains("checks") || !answer.at("checks").is_array()) {
        return unreadable("缺少 checks 列表");
    }
    const auto& entries = answer.at("checks");
    if (entries.size() > kMaxServiceChecks) {
        return unreadable("检查项过多（" + std::to_string(entries.size()) + " 项）");
    }
    // Seeded with the native ids and with the id of the warning above, so each id stays unique in
    // the finished report and the script cannot use that warning's id.
    std::set<std::string> taken(std::begin(kNativeIds), std::end(kNativeIds));
    taken.insert(std::string(kServiceChecksId));
    std::vector<Check> checks;
    for (const auto& entry : entries) {
        auto check = service_check(entry, taken);
        if (!check) {
            return unreadable(check.error());
        }
        // Brings the entries to the rule the native checks follow: a pass has no advice, and any
        // other status has some text.
        if (check->status == Status::pass) {
            check->fix.clear();
        } else if (check->fix.empty()) {
            check->fix = "（服务脚本未给出建议）";
        }
        // Must come before the move below, which leaves check->id without its text.
        taken.insert(check->id);
        checks.push_back(std::move(*check));
    }
    return checks;
}

// The order of the calls is the order in the report. An optional reading that is absent adds no
// check at all, rather than a failed or a passing one.
std::vector<Check> all_checks(const PlatformReadings& platform,
                              const InterpreterReading& interpreter,
                              const std::optional<ElevatedInterpreterReading>& elevated,
                              const ServiceReading& service) {
    std::vector<Check> checks;
    checks.push_back(check_os(platform.os));
    checks.push_back(check_privilege(platform.privilege));
    if (platform.webview2) {
        checks.push_back(check_webview2_runtime(*platform.webview2));
    }
    // The family comes from the platform reading, not from the build, so the Windows rules can be
    // tried on any system by passing other readings.
    checks.push_back(check_interpreter(interpreter, platform.os.family));
    if (elevated) {
        checks.push_back(check_interpreter_elevated(*elevated));
    }
    checks.push_back(check_service_script(interpreter, service));
    if (platform.install) {
        checks.push_back(check_install_dir(*platform.install));
    }
    if (platform.byte_code) {
        checks.push_back(check_byte_code(*platform.byte_code));
    }
    if (platform.event_source) {
        checks.push_back(check_event_source(*platform.event_source));
    }
    // The vector returned by service_checks lives until the loop ends, so its elements can be
    // moved out one by one.
    for (Check& check : service_checks(service)) {
        checks.push_back(std::move(check));
    }
    return checks;
}

// Reads the line printed by the probe program in system_sources: version, width and executable,
// separated by single spaces.
std::expected<InterpreterProbe, std::string> parse_probe(std::string_view output) {
    // Takes the first line only; without a line feed, min turns npos into the full length.
    // Trimming also removes the carriage return that ends a line on Windows.
    const std::string_view line = text::trim_unicode_white_space(
        output.substr(0, std::min(output.find('\n'), output.size())));
    const auto space = line.find(' ');
    // Only the first two spaces separate, so a path keeps its own: "3.12.1 64 C:\Program
    // Files\Python\python.exe" gives 3.12.1, 64 and the whole path. Without a first space, npos is
    // carried over, and the one test below covers both cases.
    const auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
    InterpreterProbe probe;
    if (second == std::string_view::npos) {
        return std::unexpected("无法识别的版本信息: " + one_line(line, 200));
    }
    probe.version = std::string(line.substr(0, space));
    const std::string_view bits = line.substr(space + 1, second - space - 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), probe.bits);
    // from_chars stops at the first character that is not a digit, so `end` must have reached the
    // end of the field: "64x" is refused. An empty field is an error by itself.
    if (error != std::errc() || end != bits.data() + bits.size() || probe.version.empty() ||
        (probe.bits != 32 && probe.bits != 64)) {
        return std::unexpected("无法识别的版本信息: " + one_line(line, 200));
    }
    probe.executable = std::string(line.substr(second + 1));
    return probe;
}

// Decides both the `ok` key of the JSON report and the exit status, so the two agree. Warnings do
// not count, and an empty list has no failure.
bool any_failed(std::span<const Check> checks) {
    return std::any_of(checks.begin(), checks.end(),
                       [](const Check& check) { return check.status == Status::fail; });
}

std::string render_text(std::span<const Check> checks) {
    std::string report;
    std::array<int, 3> counts{};
    for (const Check& check : checks) {
        // The status is used as an index, so this relies on the enumerators having the values 0
        // for pass, 1 for warn and 2 for fail. The totals line below reads the counts in that
        // order.
        ++counts[static_cast<std::size_t>(check.status)];
        report += "[" + std::string(status_mark(check.status)) + "] " + check.name + ": " +
                  check.found + "\n";
        if (check.status != Status::pass && !check.fix.empty()) {
            report += "       处理: " + check.fix + "\n";
        }
    }
    report += "共 " + std::to_string(checks.size()) + " 项: 通过 " + std::to_string(counts[0]) +
              "，警告 " + std::to_string(counts[1]) + "，失败 " + std::to_string(counts[2]) + "\n";
    return report;
}

std::string render_json(std::span<const Check> checks) {
    // Keys in the documented order.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Check& check : checks) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = check.id;
        entry["status"] = status_key(check.status);
        entry["name"] = check.name;
        entry["found"] = check.found;
        // Written even when empty, so every entry has the same five keys.
        entry["fix"] = check.fix;
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["ok"] = !any_failed(checks);
    document["checks"] = std::move(list);
    // Texts were made valid UTF-8 on the way in; replace rather than throw all the same.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
    Options options;
    for (const std::string& argument : args) {
        // A second --json fails this test, because the option is already set, and is refused like
        // an unknown argument.
        if (argument == "--json" && !options.json) {
            options.json = true;
        } else {
            return std::unexpected("doctor 不接受参数 " + argument);
        }
    }
    return options;
}

Sources system_sources() {
    const std::optional<fs::path> program = process::executable_path();
    std::optional<fs::path> directory;
    // Without a known program path `directory` stays empty, and the readers below have to work
    // without a folder.
    if (program && program->has_parent_path()) {
        directory = program->parent_path();
    }
    Sources sources;
    // The readers capture copies of `directory` or `program`, because they are called after this
    // function has returned and its variables are gone.
    sources.platform = [directory] { return read_platform(directory); };
    sources.interpreter = [directory] {
        InterpreterReading reading;
        auto found = process::find_python(directory, process::current_privilege());
        // `probe` keeps its initial value here; check_interpreter does not read it when there is
        // no program.
        if (!found) {
            reading.only_32_bit = found.error().only_32_bit;
            return reading;
        }
        reading.program = found->program;
        reading.leading_arguments = found->leading_arguments;
        process::SpawnRequest request{
            found->program, found->leading_arguments, directory.value_or(fs::current_path()), {}};
        // Started as the service is, so a Python that cannot start that way fails here, where
        // the check can say so; and nothing of the user's environment decides what starts.
        request.arguments.insert(request.arguments.end(), kInterpreterOptions.begin(),
                                 kInterpreterOptions.end());
        // Comes after the interpreter's options, because Python hands everything behind the -c
        // code to that code; an option placed later would not reach the interpreter.
        request.arguments.emplace_back("-c");
        // calcsize('P') is the size of a pointer in bytes, so 8 * 8 gives 64 and 4 * 8 gives 32.
        // split()[0] takes "3.12.1" from the longer version text, and print puts the single spaces
        // in between that parse_probe splits on.
        request.arguments.emplace_back(
            "import struct, sys; print(sys.version.split()[0], struct.calcsize('P') * 8, "
            "sys.executable)");
        auto run = process::run_captured(request, {kProbeTimeout, 64 * 1024});
        if (!run) {
            reading.probe = std::unexpected(run.error().kind == process::FailureKind::timed_out
                                                ? std::string("超时")
                                                : run.error().description);
        } else if (run->exit_code != 0) {
            // What Python wrote to standard error goes into the reason, cut to 300 bytes; when it
            // wrote nothing, the exit code stands alone.
            const std::string said = one_line(text::decode_utf8_lossy(run->standard_error), 300);
            reading.probe = std::unexpected("退出码 " + std::to_string(run->exit_code) +
                                            (said.empty() ? std::string() : ": " + said));
        } else {
            reading.probe = parse_probe(text::decode_utf8_lossy(run->standard_output));
        }
        return reading;
    };
    sources.elevated =
        [directory](
            const PlatformReadings& platform,
            const InterpreterReading& interpreter) -> std::optional<ElevatedInterpreterReading> {
        // Where an elevated run would not search differently, nullopt leaves this check out of the
        // report.
        if (!platform.separate_elevated_search) {
            return std::nullopt;
        }
        ElevatedInterpreterReading reading;
        reading.this_run_elevated = platform.privilege.elevated;
        reading.current = interpreter.program;
        // Searches with elevated rights whatever rights this run has, so a standard user sees in
        // advance what an administrator's run would find.
        auto found = process::find_python(directory, process::Privilege::elevated);
        if (found) {
            reading.program = found->program;
            // As an elevated run judges it, folder first.
            reading.changeable = process::changeable_by_others(found->program.parent_path());
            // The file is asked about only when its folder gave no reason, so the folder's reason
            // is the one reported.
            if (!reading.changeable) {
                reading.changeable = process::changeable_by_others(found->program);
            }
        } else {
            reading.only_32_bit = found.error().only_32_bit;
        }
        return reading;
    };
    sources.service = [program](const InterpreterReading& interpreter) {
        ServiceReading reading;
        // Returning here leaves `ran` false, which check_service_script and service_checks both
        // test before they look at the answer.
        if (!interpreter.program) {
            return reading;
        }
        reading.ran = true;
        RunnerLimits limits;
        limits.timeout = kServiceTimeout;
        limits.max_output_bytes = 1024 * 1024;
        reading.answer = run_service_script_from({program}, "doctor", {}, limits);
        // The runner tells a time-out only by its text, so it is recognised by comparing with
        // kTimedOut. The first operand makes sure error() is read only when there is no answer.
        reading.timed_out = !reading.answer && reading.answer.error() == kTimedOut;
        return reading;
    };
    return sources;
}

int run(const Options& options, std::ostream& out, std::ostream& err, const Sources& sources) {
    const PlatformReadings platform = sources.platform();
    const InterpreterReading interpreter = sources.interpreter();
    const auto elevated = sources.elevated(platform, interpreter);
    const ServiceReading service = sources.service(interpreter);
    const std::vector<Check> checks = all_checks(platform, interpreter, elevated, service);
    // Flushed before the stream is tested, so a failure that appears only when buffered text is
    // written out is still noticed.
    out << (options.json ? render_json(checks) : render_text(checks)) << std::flush;
    // A report that could not be written gives 1 even if every check passed, so a calling tool
    // does not take a lost report for a good result.
    if (!out) {
        err << "写入标准输出失败\n" << std::flush;
        return 1;
    }
    return any_failed(checks) ? 1 : 0;
}

}  // namespace ardentis::doctor
