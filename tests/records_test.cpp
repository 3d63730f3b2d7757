/*
 * Holds the record readers and writers to exact JSON text and exact error strings, so rewording a
 * message or reordering the written members fails a test here. In the tables a row carries an
 * input and either the written form or the fault, and one field of the row picks the branch. A
 * value goes from json::parse through a read function, whose result holds a record or an error
 * string, then through the write function, and in several tests back through the reader to compare
 * records. The state tests start from base_state(), which builds a fresh value per call, so a case
 * can edit its copy freely. The ParseJson tests work one step earlier, on raw text and the limits
 * put on it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/bounded_json.hpp"
#include "records/records.hpp"

namespace ardentis {
namespace {

using nlohmann::json;

// A complete, valid state in object form; cases change or remove single members of it.
json base_state() {
    // The optional members (waivers, compliance, olderLogCount and the like) are absent here, so a
    // case that needs one adds it. Keep it that way: the plain round trips rely on an unset member
    // staying out of the output. The key order in this text has no effect, because nlohmann::json
    // keeps object members sorted by key.
    return json::parse(R"({
        "terminalName": "财务部-PC01",
        "remoteDesktopPort": 3389,
        "targetRemoteDesktopPort": 33899,
        "remoteDesktopRuleReady": false,
        "firewallEnabled": true,
        "dangerousPorts": [{"port": 23, "blocked": false, "risk": "Telnet 明文传输风险"}],
        "softwares": [{"name": "huorong", "label": "火绒安全软件", "installed": false,
                       "source": "https://www.huorong.cn/", "lastActionAt": null}],
        "logs": [{"id": "log-1", "timestamp": "2026-01-02T03:04:05.678Z", "category": "初始化",
                  "status": "info", "message": "基线已加载"}],
        "lastScanAt": "2026-01-02T03:04:05.678Z"
    })");
}

// The comparison is on text, not on parsed JSON, since parsing would lose the order being tested.
// The order cannot leak in from the input either: the parsed object iterates alphabetically, with
// dangerousPorts first, while the writer must put terminalName first. An empty lastActionAt is
// written as null inside a software entry, whereas unset optional members of the state itself do
// not appear.
TEST(WriteSecurityState, WritesCompactJsonInDeclarationOrder) {
    auto state = read_security_state(base_state());
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(write_security_state(*state),
              R"({"terminalName":"财务部-PC01","remoteDesktopPort":3389,)"
              R"("targetRemoteDesktopPort":33899,"remoteDesktopRuleReady":false,)"
              R"("firewallEnabled":true,)"
              R"("dangerousPorts":[{"port":23,"blocked":false,"risk":"Telnet 明文传输风险"}],)"
              R"("softwares":[{"name":"huorong","label":"火绒安全软件","installed":false,)"
              R"("source":"https://www.huorong.cn/","lastActionAt":null}],)"
              R"("logs":[{"id":"log-1","timestamp":"2026-01-02T03:04:05.678Z",)"
              R"("category":"初始化","status":"info","message":"基线已加载"}],)"
              R"("lastScanAt":"2026-01-02T03:04:05.678Z"})");
}

// One edit of the base state and its outcome. A null expected_error marks a case that must read,
// and expected_members must then be JSON text because it is parsed. With an error set,
// expected_members is not looked at and may be nullptr.
struct ReadCase {
    const char* name;
    // Parsed in each case, so "no change" is spelled "{}" and not nullptr.
    const char* set;                  // members laid over the base state (JSON object text)
    // Applied after `set`, so a key named in both ends up absent.
    std::vector<std::string> remove;  // members taken out of the base state
    // Compared as a subset: members not listed here go unchecked apart from the null test, so "{}"
    // means that reading succeeds, nothing at the top level is null and the round trip holds.
    const char* expected_members;     // on success: members the written form must hold
    const char* expected_error;       // on failure: the exact description
};

// Adds nothing to the gtest base; it exists so that TEST_P has a fixture carrying a ReadCase.
class ReadSecurityState : public ::testing::TestWithParam<ReadCase> {};

// Builds the input by patching the base state, then follows one of two paths. A failing case
// compares the full error text and stops. A passing case goes on to compare selected members, look
// for nulls at the top level, and read the written form back.
TEST_P(ReadSecurityState, ReadsOrFailsWithTheFirstFault) {
    const ReadCase& c = GetParam();
    json input = base_state();
    const json set = json::parse(c.set);
    // Each member is replaced whole, not merged: setting "dangerousPorts" drops the base list with
    // its port 23 entry. An element must therefore be given complete unless the missing part is
    // what the case is about.
    for (const auto& [key, value] : set.items()) {
        input[key] = value;
    }
    // Erasing by key does nothing when the key is absent, so a misspelt name here would leave the
    // base state intact and the case would test something else.
    for (const std::string& key : c.remove) {
        input.erase(key);
    }
    auto state = read_security_state(input);
    if (c.expected_error != nullptr) {
        // The streamed write runs just when the assertion has failed, that is when a record exists
        // to be dereferenced; it shows what was accepted by mistake.
        ASSERT_FALSE(state.has_value()) << write_security_state(*state);
        EXPECT_EQ(state.error(), c.expected_error);
        // Needed because the code below dereferences the record and parses expected_members,
        // neither of which exists for a failing case.
        return;
    }
    ASSERT_TRUE(state.has_value()) << state.error();
    const std::string written = write_security_state(*state);
    // Comparing parsed values makes key order irrelevant here; the order is pinned by the
    // WriteSecurityState test.
    const json output = json::parse(written);
    const json expected = json::parse(c.expected_members);
    for (const auto& [key, value] : expected.items()) {
        // at() throws on a missing key, so a member dropped by the writer fails the case instead
        // of comparing as null.
        EXPECT_EQ(output.at(key), value) << key << " in " << written;
    }
    // A member the state does not hold is left out, never written as null: older pages and
    // scripts read the state as they always did.
    for (const auto& [key, value] : output.items()) {
        // Looks at top-level members alone. The null lastActionAt inside a software entry is
        // expected output and passes unnoticed.
        EXPECT_FALSE(value.is_null()) << key << " in " << written;
    }
    // What was written reads back as the same record.
    auto again = read_security_state(output);
    // The input is now the written form, which may differ from the original: foreign keys are gone
    // and positional entries have become objects. Equality of the records shows that neither
    // change lost data.
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *state);
}

// The fault reported depends on the reading order, which several rows pin. Keys are visited
// ascending, so with "dangerousPorts", "logs" and "terminalName" all wrong, the first is named.
// Values are converted before absences are looked for: a "yes" in dangerousPorts[0].blocked wins
// over that element's missing port and the missing lastScanAt. In a positional element the fields
// come before the length, so [445, "no", "r", 1] reports "no", not length 4. Out-of-range integers
// are an "invalid value"; 3389.0 is an "invalid type" although it equals a valid port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSecurityState,
    ::testing::Values(
        ReadCase{"foreign_keys_dropped_at_every_level",
                 R"({"extra": [1, {"x": null}], "dangerousPorts": [{"port": 23, "blocked": true,
                     "risk": "r", "note": "ignored"}]})",
                 {},
                 R"({"dangerousPorts": [{"port": 23, "blocked": true, "risk": "r"}]})",
                 nullptr},
        ReadCase{"port_at_upper_bound",
                 R"({"remoteDesktopPort": 65535})",
                 {},
                 R"({"remoteDesktopPort": 65535})",
                 nullptr},
        ReadCase{"port_zero",
                 R"({"targetRemoteDesktopPort": 0})",
                 {},
                 R"({"targetRemoteDesktopPort": 0})",
                 nullptr},
        ReadCase{"port_above_range",
                 R"({"remoteDesktopPort": 65536})",
                 {},
                 nullptr,
                 "invalid value: integer `65536`, expected an integer from 0 to 65535 at "
                 "`remoteDesktopPort`"},
        ReadCase{"port_negative",
                 R"({"remoteDesktopPort": -1})",
                 {},
                 nullptr,
                 "invalid value: integer `-1`, expected an integer from 0 to 65535 at "
                 "`remoteDesktopPort`"},
        ReadCase{"port_at_unsigned_64_bit_limit",
                 R"({"remoteDesktopPort": 18446744073709551615})",
                 {},
                 nullptr,
                 "invalid value: integer `18446744073709551615`, expected an integer from 0 to "
                 "65535 at `remoteDesktopPort`"},
        ReadCase{"port_at_signed_64_bit_limit",
                 R"({"remoteDesktopPort": -9223372036854775808})",
                 {},
                 nullptr,
                 "invalid value: integer `-9223372036854775808`, expected an integer from 0 to "
                 "65535 at `remoteDesktopPort`"},
        ReadCase{"port_written_with_fraction",
                 R"({"remoteDesktopPort": 3389.0})",
                 {},
                 nullptr,
                 "invalid type: number `3389.0`, expected an integer from 0 to 65535 at "
                 "`remoteDesktopPort`"},
        ReadCase{"port_written_with_exponent",
                 R"({"remoteDesktopPort": 3e3})",
                 {},
                 nullptr,
                 "invalid type: number `3000.0`, expected an integer from 0 to 65535 at "
                 "`remoteDesktopPort`"},
        ReadCase{"port_as_string",
                 R"({"remoteDesktopPort": "3389"})",
                 {},
                 nullptr,
                 "invalid type: string \"3389\", expected an integer from 0 to 65535 at "
                 "`remoteDesktopPort`"},
        ReadCase{"port_null",
                 R"({"remoteDesktopPort": null})",
                 {},
                 nullptr,
                 "invalid type: null, expected an integer from 0 to 65535 at `remoteDesktopPort`"},
        ReadCase{"flag_as_number",
                 R"({"firewallEnabled": 1})",
                 {},
                 nullptr,
                 "invalid type: integer `1`, expected a boolean at `firewallEnabled`"},
        ReadCase{"flag_as_string",
                 R"({"firewallEnabled": "true"})",
                 {},
                 nullptr,
                 "invalid type: string \"true\", expected a boolean at `firewallEnabled`"},
        ReadCase{"text_as_number",
                 R"({"terminalName": 7})",
                 {},
                 nullptr,
                 "invalid type: integer `7`, expected a string at `terminalName`"},
        ReadCase{"last_scan_null",
                 R"({"lastScanAt": null})",
                 {},
                 nullptr,
                 "invalid type: null, expected a string at `lastScanAt`"},
        ReadCase{"last_scan_missing", "{}", {"lastScanAt"}, nullptr, "missing field `lastScanAt`"},
        ReadCase{"key_in_other_letter_case_is_foreign",
                 R"({"TerminalName": "PC"})",
                 {"terminalName"},
                 nullptr,
                 "missing field `terminalName`"},
        ReadCase{"first_missing_in_declaration_order",
                 "{}",
                 {"lastScanAt", "firewallEnabled"},
                 nullptr,
                 "missing field `firewallEnabled`"},
        ReadCase{"empty_lists",
                 R"({"dangerousPorts": [], "softwares": [], "logs": []})",
                 {},
                 R"({"dangerousPorts": [], "softwares": [], "logs": []})",
                 nullptr},
        ReadCase{"list_null",
                 R"({"dangerousPorts": null})",
                 {},
                 nullptr,
                 "invalid type: null, expected a sequence at `dangerousPorts`"},
        ReadCase{"members_converted_before_missing_fields_are_looked_for",
                 R"({"dangerousPorts": [{"blocked": "yes", "risk": "r"}]})",
                 {"lastScanAt"},
                 nullptr,
                 "invalid type: string \"yes\", expected a boolean at `dangerousPorts[0].blocked`"},
        ReadCase{"members_met_in_ascending_key_order",
                 R"({"terminalName": null, "logs": 5, "dangerousPorts": "x"})",
                 {},
                 nullptr,
                 "invalid type: string \"x\", expected a sequence at `dangerousPorts`"},
        ReadCase{"first_failing_element_names_its_index",
                 R"({"dangerousPorts": [{"port": 1, "blocked": true, "risk": ""},
                                        {"port": 70000, "blocked": true, "risk": ""}]})",
                 {},
                 nullptr,
                 "invalid value: integer `70000`, expected an integer from 0 to 65535 at "
                 "`dangerousPorts[1].port`"},
        ReadCase{"port_status_positional",
                 R"({"dangerousPorts": [[445, false, "SMB 风险"]]})",
                 {},
                 R"({"dangerousPorts": [{"port": 445, "blocked": false, "risk": "SMB 风险"}]})",
                 nullptr},
        ReadCase{"port_status_positional_too_short",
                 R"({"dangerousPorts": [[445, false]]})",
                 {},
                 nullptr,
                 "invalid length 2, expected struct PortStatus with 3 elements at "
                 "`dangerousPorts[0]`"},
        ReadCase{"port_status_positional_too_long",
                 R"({"dangerousPorts": [[445, false, "r", 1]]})",
                 {},
                 nullptr,
                 "invalid length 4, expected struct PortStatus with 3 elements at "
                 "`dangerousPorts[0]`"},
        ReadCase{"positional_fields_read_before_length_checked",
                 R"({"dangerousPorts": [[445, "no", "r", 1]]})",
                 {},
                 nullptr,
                 "invalid type: string \"no\", expected a boolean at `dangerousPorts[0].blocked`"},
        ReadCase{"software_positional_needs_all_five",
                 R"({"softwares": [["360", "360 安全卫士", true, "https://www.360.cn/"]]})",
                 {},
                 nullptr,
                 "invalid length 4, expected struct SoftwareStatus with 5 elements at "
                 "`softwares[0]`"},
        ReadCase{"software_positional_with_null_time",
                 R"({"softwares": [["360", "360 安全卫士", true, "s", null]]})",
                 {},
                 R"({"softwares": [{"name": "360", "label": "360 安全卫士", "installed": true,
                                    "source": "s", "lastActionAt": null}]})",
                 nullptr},
        ReadCase{"last_action_absent_reads_as_none",
                 R"({"softwares": [{"name": "a", "label": "b", "installed": true,
                                    "source": "c"}]})",
                 {},
                 R"({"softwares": [{"name": "a", "label": "b", "installed": true,
                                    "source": "c", "lastActionAt": null}]})",
                 nullptr},
        ReadCase{"last_action_text_kept",
                 R"({"softwares": [{"name": "a", "label": "b", "installed": true, "source": "c",
                                    "lastActionAt": "2026-03-01T00:00:00.000Z"}]})",
                 {},
                 R"({"softwares": [{"name": "a", "label": "b", "installed": true,
                     "source": "c", "lastActionAt": "2026-03-01T00:00:00.000Z"}]})",
                 nullptr},
        ReadCase{"last_action_wrong_type",
                 R"({"softwares": [{"name": "a", "label": "b", "installed": true, "source": "c",
                                    "lastActionAt": false}]})",
                 {},
                 nullptr,
                 "invalid type: boolean `false`, expected a string or null at "
                 "`softwares[0].lastActionAt`"},
        ReadCase{"not_applicable_reason_kept",
                 R"({"remoteDesktopNotApplicable":
                     "本机为 Windows 家庭版，没有远程桌面主机，远程端口整改不适用。"})",
                 {},
                 R"({"remoteDesktopNotApplicable":
                     "本机为 Windows 家庭版，没有远程桌面主机，远程端口整改不适用。"})",
                 nullptr},
        ReadCase{"not_applicable_null_reads_as_absent",
                 R"({"remoteDesktopNotApplicable": null})",
                 {},
                 "{}",
                 nullptr},
        ReadCase{"not_applicable_as_flag",
                 R"({"remoteDesktopNotApplicable": true})",
                 {},
                 nullptr,
                 "invalid type: boolean `true`, expected a string or null at "
                 "`remoteDesktopNotApplicable`"},
        ReadCase{"not_applicable_as_object",
                 R"({"remoteDesktopNotApplicable": {"reason": "关闭"}})",
                 {},
                 nullptr,
                 "invalid type: object, expected a string or null at `remoteDesktopNotApplicable`"},
        ReadCase{"log_damage_kept",
                 R"({"logDamage": "条目 x 与日志完整性链不符：日志在写入后被改动。"})",
                 {},
                 R"({"logDamage": "条目 x 与日志完整性链不符：日志在写入后被改动。"})",
                 nullptr},
        ReadCase{"log_damage_null_reads_as_absent", R"({"logDamage": null})", {}, "{}", nullptr},
        ReadCase{"log_damage_as_flag",
                 R"({"logDamage": true})",
                 {},
                 nullptr,
                 "invalid type: boolean `true`, expected a string or null at `logDamage`"},
        ReadCase{"reading_notes_kept",
                 R"({"readingNotes": [{"item": "ports",
                     "text": "需要管理员权限读取防火墙规则"}]})",
                 {},
                 R"({"readingNotes": [{"item": "ports",
                     "text": "需要管理员权限读取防火墙规则"}]})",
                 nullptr},
        ReadCase{"reading_notes_empty_not_written", R"({"readingNotes": []})", {}, "{}", nullptr},
        ReadCase{"reading_note_without_text",
                 R"({"readingNotes": [{"item": "ports"}]})",
                 {},
                 nullptr,
                 "missing field `text` at `readingNotes[0]`"},
        ReadCase{"verdicts_kept",
                 R"({"compliance": {"remote": {"met": true, "portMet": false,
                     "notApplicable": true}, "firewall": {"met": false}, "ports": {"met": true},
                     "software": {"huorong": {"met": true}, "360": {"met": false}}}})",
                 {},
                 R"({"compliance": {"remote": {"met": true, "portMet": false,
                     "notApplicable": true}, "firewall": {"met": false}, "ports": {"met": true},
                     "software": {"360": {"met": false}, "huorong": {"met": true}}}})",
                 nullptr},
        ReadCase{"verdicts_null_read_as_absent", R"({"compliance": null})", {}, "{}", nullptr},
        ReadCase{"verdict_needs_met",
                 R"({"compliance": {"remote": {"met": true}, "firewall": {"portMet": true},
                     "ports": {"met": true}, "software": {}}})",
                 {},
                 nullptr,
                 "missing field `met` at `compliance.firewall`"},
        ReadCase{
            "product_verdict_of_the_wrong_kind",
            R"({"compliance": {"remote": {"met": true}, "firewall": {"met": true},
                     "ports": {"met": true}, "software": {"360": {"met": "yes"}}}})",
            {},
            nullptr,
            "invalid type: string \"yes\", expected a boolean at `compliance.software.360.met`"},
        ReadCase{"log_entry_not_a_record",
                 R"({"logs": ["entry"]})",
                 {},
                 nullptr,
                 "invalid type: string \"entry\", expected struct ActionLog at `logs[0]`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the input is the complete JSON text, since patching the base state can yield nothing but an
// object and these cases need strings, numbers, null and arrays at the root.
struct WholeValueCase {
    const char* name;
    const char* input;
    const char* expected_error;  // nullptr: reads
};

// A separate fixture because a gtest parameter suite has one parameter type, and these rows are
// WholeValueCase.
class ReadSecurityStateWhole : public ::testing::TestWithParam<WholeValueCase> {};

// Checks the outcome and the message, not the record that was read. A fault in the root value
// itself has no place to name, so its message ends without the "at `...`" part that a faulty
// member gets.
TEST_P(ReadSecurityStateWhole, ChecksTheValueItself) {
    const WholeValueCase& c = GetParam();
    auto state = read_security_state(json::parse(c.input));
    if (c.expected_error == nullptr) {
        // error() is evaluated just when the assertion fails, which is when the result does hold
        // an error.
        EXPECT_TRUE(state.has_value()) << state.error();
    } else {
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), c.expected_error);
    }
}

// A state may also be an array in declaration order. Nine elements are enough; the tenth is the
// older log count and the eleventh the not-applicable reason, as the error path for the value 1 in
// that slot shows. Length messages name 9 even when the array is too long: 16 elements give
// "invalid length 16 ... with 9 elements". The long string has 70 characters and is quoted up to
// the 64th, with the ellipsis placed after the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSecurityStateWhole,
    ::testing::Values(
        WholeValueCase{"string", R"("state")",
                       "invalid type: string \"state\", expected struct SecurityState"},
        WholeValueCase{"null", "null", "invalid type: null, expected struct SecurityState"},
        WholeValueCase{"number", "1.5",
                       "invalid type: number `1.5`, expected struct SecurityState"},
        WholeValueCase{"empty_object", "{}", "missing field `terminalName`"},
        WholeValueCase{"positional", R"(["PC", 1, 2, true, false, [], [], [], "t"])", nullptr},
        WholeValueCase{"positional_with_count_and_not_applicable",
                       R"(["PC", 1, 2, true, false, [], [], [], "t", 0, "远程桌面已关闭"])",
                       nullptr},
        WholeValueCase{"positional_not_applicable_wrong_type",
                       R"(["PC", 1, 2, true, false, [], [], [], "t", 0, 1])",
                       "invalid type: integer `1`, expected a string or null at "
                       "`remoteDesktopNotApplicable`"},
        WholeValueCase{"positional_too_long",
                       R"(["PC", 1, 2, true, false, [], [], [], "t", 0, null, [], null, null, [], "x"])",
                       "invalid length 16, expected struct SecurityState with 9 elements"},
        WholeValueCase{"positional_too_short", R"(["PC", 1])",
                       "invalid length 2, expected struct SecurityState with 9 elements"},
        WholeValueCase{
            "long_string_cut",
            R"("0123456789012345678901234567890123456789012345678901234567890123456789")",
            "invalid type: string "
            "\"0123456789012345678901234567890123456789012345678901234567890123\"…, "
            "expected struct SecurityState"}),
    [](const auto& info) { return std::string(info.param.name); });

// The duplicate is settled by json::parse, which keeps the last value for a key, so the reader
// sees one member. Instantiated suites are registered with the "Cases/" prefix, which lets this
// plain test reuse the suite name ReadSecurityState without clashing with the fixture above.
TEST(ReadSecurityState, LastOfRepeatedKeysWins) {
    json input = base_state();
    // dump() would otherwise write the base state's own firewallEnabled, which is true, behind the
    // inserted pair, and the outcome would no longer depend on the pair.
    input.erase("firewallEnabled");
    std::string text = input.dump();
    // Position 1 is just behind the opening brace. The inserted text ends in a comma because other
    // members follow it. False comes first and true second, so a parser that kept the first value
    // would fail the check below.
    text.insert(1, R"("firewallEnabled":false,"firewallEnabled":true,)");
    auto state = read_security_state(json::parse(text));
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(state->firewallEnabled);
}

// Reads a bare list of log entries, where paths start at the index, as in `[1]`, because no member
// name leads to it. One bad element fails the whole call: a valid entry followed by 5 returns the
// error and not a list of one.
TEST(ReadActionLogs, NeedsASequenceAndFailsWhole) {
    const json entry = base_state()["logs"][0];
    // Spelled out in the writer's member order, because the written list is compared as text;
    // dumping `entry` would give the keys alphabetically.
    const std::string kEntry =
        R"({"id":"log-1","timestamp":"2026-01-02T03:04:05.678Z","category":"初始化",)"
        R"("status":"info","message":"基线已加载"})";
    // `expected` serves both outcomes, and `ok` says which one it is.
    struct Case {
        json input;
        std::string expected;  // written form, or the error
        bool ok;
    };
    // json::array() is explicit because nlohmann reads a bare brace list of string-led pairs as an
    // object. In the last row the id is present, so the first absence in declaration order is
    // timestamp, and category, status and message go unmentioned.
    const std::vector<Case> cases = {
        {json::array(), "[]", true},
        {json::array({entry, entry}),
         std::string("[").append(kEntry).append(",").append(kEntry).append("]"), true},
        {base_state(), "invalid type: object, expected a sequence", false},
        {json::array({entry, 5}), "invalid type: integer `5`, expected struct ActionLog at `[1]`",
         false},
        {json::array({json::object({{"id", "x"}})}), "missing field `timestamp` at `[0]`", false},
    };
    for (const Case& c : cases) {
        auto logs = read_action_logs(c.input);
        if (c.ok) {
            ASSERT_TRUE(logs.has_value()) << logs.error();
            EXPECT_EQ(write_action_logs(*logs), c.expected);
        } else {
            // The input is streamed because these rows have no name to tell them apart.
            ASSERT_FALSE(logs.has_value()) << c.input.dump();
            EXPECT_EQ(logs.error(), c.expected);
        }
    }
}

TEST(WriteActionLogs, EscapesOnlyWhatJsonRequires) {
    // The NUL is added as a single char because a string literal converted to std::string would
    // end at it. The lone 0xff in the message is not valid UTF-8, which tests the replacement
    // path.
    const std::vector<ActionLog> logs = {{
        .id = "a\"b\\c/d",
        .timestamp = std::string("\b\t\n\f\r") + '\0' + "\x01\x1f\x7f",
        .category = "端口封禁",
        .status = "success",
        .message = "bad \xff byte",
    }};
    // The pieces in ordinary quotes hold raw bytes that a raw string cannot spell: 0x7f unchanged,
    // and EF BF BD, the UTF-8 form of U+FFFD, standing where the invalid byte was. The write must
    // succeed with the replacement instead of failing on the bad text.
    EXPECT_EQ(write_action_logs(logs),
              R"([{"id":"a\"b\\c/d","timestamp":"\b\t\n\f\r\u0000\u0001\u001f)"
              "\x7f"
              R"(","category":"端口封禁","status":"success","message":"bad )"
              "\xEF\xBF\xBD"
              R"( byte"}])");
}

// The number makes the ids distinct; the other members are the same for each entry. The nested
// braces become an object because each inner pair starts with a string.
json state_log(int i) {
    return {{"id", "log-" + std::to_string(i)},
            {"timestamp", "2026-01-02T03:04:05.678Z"},
            {"category", "防火墙治理"},
            {"status", "success"},
            {"message", "Windows 防火墙已成功开启。"}};
}

// Follows waivers through both places they occur: the state's own list, and the verdicts in
// compliance that carry a shorter copy. The good input is read, inspected in the record and
// written back; the two faulty variants are then made from copies of it.
TEST(Waivers, ReadAndWrittenBackWithTheVerdictsThatNameThem) {
    json input = base_state();
    // The form used inside a verdict: id, reason, approver and expiry, without the item, ports or
    // name that the list entries carry.
    const json waived = {{"id", "W-1A2B3C4D"},
                         {"reason", "部门文件共享"},
                         {"approver", "张三"},
                         {"expires", "2027-03-01"}};
    // The two entries differ on purpose: the first has ports and no name, the second a name and no
    // ports. Comparing the written list with this one later shows that a member an entry lacks is
    // not filled in on output.
    input["waivers"] = json::array({json{{"id", "W-1A2B3C4D"},
                                         {"item", "ports"},
                                         {"reason", "部门文件共享"},
                                         {"approver", "张三"},
                                         {"expires", "2027-03-01"},
                                         {"ports", {445, 1433}}},
                                    json{{"id", "W-00000001"},
                                         {"item", "software"},
                                         {"reason", "r"},
                                         {"approver", "a"},
                                         {"expires", "2027-03-01"},
                                         {"name", "360"}}});
    // waivedPorts is an object keyed by port, so 445 appears as the text "445". The software
    // verdicts are an explicit empty object, since the reader expects an object there even when no
    // product is listed.
    input["compliance"] = {{"remote", {{"met", false}, {"portMet", false}}},
                           {"firewall", {{"met", true}, {"waived", waived}}},
                           {"ports", {{"met", true}, {"waivedPorts", {{"445", waived}}}}},
                           {"software", json::object()}};
    auto state = read_security_state(input);
    ASSERT_TRUE(state) << state.error();
    // A fatal assertion, because the lines below index into the vector.
    ASSERT_EQ(state->waivers.size(), 2u);
    EXPECT_EQ(state->waivers[0].ports, (std::vector<std::uint16_t>{445, 1433}));
    EXPECT_EQ(state->waivers[1].name, "360");
    EXPECT_EQ(state->compliance->firewall.waived->approver, "张三");
    // The map keeps the port as text, unlike the numeric ports of a waiver, so the lookup needs
    // "445" and not 445.
    EXPECT_EQ(state->compliance->ports.waivedPorts.at("445").id, "W-1A2B3C4D");
    const json written = json::parse(write_security_state(*state));
    // Both sides are parsed JSON, so key order is ignored but an added, lost or null member on
    // either side is a mismatch.
    EXPECT_EQ(written["waivers"], input["waivers"]);
    EXPECT_EQ(written["compliance"], input["compliance"]);

    // Older states read as before, and a state without waivers writes none.
    auto plain = read_security_state(base_state());
    ASSERT_TRUE(plain);
    // The absence is checked by key, since an empty list would be a visible change for readers of
    // the older form.
    EXPECT_FALSE(json::parse(write_security_state(*plain)).contains("waivers"));

    // Copied so that the fault stays out of `input`, from which the next case is made.
    json bad_port = input;
    // The first port is valid, so the path has to count to the second one: `waivers[0].ports[1]`.
    bad_port["waivers"][0]["ports"] = {445, 70000};
    EXPECT_EQ(read_security_state(bad_port).error(),
              "invalid value: integer `70000`, expected an integer from 0 to 65535 at "
              "`waivers[0].ports[1]`");
    json no_reason = input;
    // Taken from the second waiver, which shows that the index in the path follows the faulty
    // element.
    no_reason["waivers"][1].erase("reason");
    EXPECT_EQ(read_security_state(no_reason).error(), "missing field `reason` at `waivers[1]`");
}

// Zero and absent are the same thing for this member: both read as 0, and 0 is not written. The
// rows cover the object form and the positional one, where the count is an extra tenth element.
TEST(OlderLogCount, OptionalReadAsZeroAndWrittenOnlyWhenNotZero) {
    struct Case {
        const char* name;
        json input;
        // Keep 0 and none apart: 0 is a successful read of a state without the count.
        std::optional<std::uint64_t> count;  // none: the read fails
        std::string fault;
    };
    json with = base_state();
    with["olderLogCount"] = 999500;
    json negative = base_state();
    negative["olderLogCount"] = -1;
    json text = base_state();
    text["olderLogCount"] = "12";
    // The array form has no keys, so the elements must be pushed in declaration order. Taking them
    // from the object through this key list keeps the values equal to the base state.
    json positional = json::array();
    for (const char* key :
         {"terminalName", "remoteDesktopPort", "targetRemoteDesktopPort", "remoteDesktopRuleReady",
          "firewallEnabled", "dangerousPorts", "softwares", "logs", "lastScanAt"}) {
        positional.push_back(base_state()[key]);
    }
    // The tenth slot belongs to the count; with 7 there the state must read as olderLogCount 7,
    // while the nine-element array reads as 0.
    json positional_with = positional;
    positional_with.push_back(7);
    const Case cases[] = {
        {"absent", base_state(), 0, ""},
        {"present", with, 999500, ""},
        {"positional_first_form", positional, 0, ""},
        {"positional_with_the_count", positional_with, 7, ""},
        {"negative", negative, std::nullopt,
         "invalid value: integer `-1`, expected a non-negative integer at `olderLogCount`"},
        {"text", text, std::nullopt,
         "invalid type: string \"12\", expected a non-negative integer at `olderLogCount`"},
    };
    for (const Case& c : cases) {
        auto state = read_security_state(c.input);
        // Tests whether the optional holds a value, not whether the count is zero, so the rows
        // expecting 0 continue to the success checks.
        if (!c.count) {
            ASSERT_FALSE(state.has_value()) << c.name;
            EXPECT_EQ(state.error(), c.fault) << c.name;
            continue;
        }
        ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error();
        EXPECT_EQ(state->olderLogCount, *c.count) << c.name;
        const std::string written = write_security_state(*state);
        // Compares two booleans: the member's name occurs in the text exactly when the count is
        // not zero.
        EXPECT_EQ(written.find("olderLogCount") != std::string::npos, *c.count != 0) << c.name;
        if (*c.count != 0) {
            // Fixes the place as well as the value. With 7 the text must end in
            // `,"olderLogCount":7}`, directly before the closing brace, which holds as these
            // states set no other optional member.
            EXPECT_TRUE(written.ends_with(",\"olderLogCount\":" + std::to_string(*c.count) + "}"));
        }
        // For the positional rows this also shows that the array form and the object written from
        // it give the same record.
        EXPECT_EQ(read_security_state(json::parse(written)), state) << c.name;
    }
}

// Has the shape the reader asks of a head hash, 64 lower-case hex digits. The tests use it for its
// form; nothing here computes or compares a hash.
constexpr std::string_view kHead =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Beyond types and missing fields, the reader checks that the members agree. An intact result must
// have a null firstMismatchId, a broken one must name an entry, and an anchor that does not hold
// rules out intact. Accepted input must come out as the expected text and read back as an equal
// record.
TEST(ReadLogVerification, ReadsWhatAgreesWithItselfAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string input;
        // Points into the text strings built below, which therefore have to be declared before
        // `cases` and outlive it.
        const char* written;  // nullptr: the read fails with `fault`
        const char* fault;
    };
    // A std::string copy, because the string_view constant cannot be joined with + to the
    // literals.
    const std::string head = std::string(kHead);
    const std::string intact_text = R"({"intact":true,"entryCount":12,"firstMismatchId":null,)"
                                    R"("headHash":")" +
                                    head + R"("})";
    const std::string broken_text = R"({"intact":false,"entryCount":3,"firstMismatchId":"e-2",)"
                                    R"("headHash":")" +
                                    head + R"("})";
    // Wraps members in braces and appends a valid headHash, so that the fault under test is the
    // one reported. Pass the members without braces and without a trailing comma: `"intact":true`
    // becomes `{"intact":true,"headHash":"..."}`.
    const auto with = [&](std::string_view members) {
        return "{" + std::string(members) + R"(,"headHash":")" + head + R"("})";
    };
    const std::string anchored_text =
        R"({"intact":true,"entryCount":3,"firstMismatchId":null,"headHash":")" + head +
        R"(","anchor":{"id":"e-1","value":")" + head + R"(","found":true,"holds":true}})";
    // The rows with foreign keys and with an array both expect broken_text, so the written form
    // does not depend on how the input was laid out. firstMismatchId may be null but not absent,
    // unlike the optional anchor. The incomplete anchor comes with intact false and a named entry,
    // which leaves the missing `value` as the fault to report. The upper-case hash is 64
    // characters long and is quoted in full, the longest that the messages show uncut.
    const Case cases[] = {
        {"intact", intact_text, intact_text.c_str(), nullptr},
        {"broken", broken_text, broken_text.c_str(), nullptr},
        {"any_key_order_and_foreign_keys",
         R"({"headHash":")" + head +
             R"(","x":[1],"firstMismatchId":"e-2","entryCount":3,"intact":false})",
         broken_text.c_str(), nullptr},
        {"positional", R"([false,3,"e-2",")" + head + R"("])", broken_text.c_str(), nullptr},
        {"positional_too_short", R"([true,12,null])", nullptr,
         "invalid length 3, expected struct LogVerification with 4 elements"},
        {"positional_too_long", R"([true,12,null,")" + head + R"(",null,1])", nullptr,
         "invalid length 6, expected struct LogVerification with 4 elements"},
        {"not_a_record", R"("intact")", nullptr,
         "invalid type: string \"intact\", expected struct LogVerification"},
        {"mismatch_key_required", with(R"("intact":true,"entryCount":12)"), nullptr,
         "missing field `firstMismatchId`"},
        {"intact_as_text", with(R"("intact":"true","entryCount":1,"firstMismatchId":null)"),
         nullptr, "invalid type: string \"true\", expected a boolean at `intact`"},
        {"count_negative", with(R"("intact":true,"entryCount":-1,"firstMismatchId":null)"), nullptr,
         "invalid value: integer `-1`, expected a non-negative integer at `entryCount`"},
        {"count_fraction", with(R"("intact":true,"entryCount":1.0,"firstMismatchId":null)"),
         nullptr, "invalid type: number `1.0`, expected a non-negative integer at `entryCount`"},
        {"mismatch_as_number", with(R"("intact":false,"entryCount":1,"firstMismatchId":7)"),
         nullptr, "invalid type: integer `7`, expected a string or null at `firstMismatchId`"},
        // Evidence that contradicts itself is not passed on.
        {"intact_naming_a_mismatch",
         with(R"("intact":true,"entryCount":1,"firstMismatchId":"e-1")"), nullptr,
         "invalid value: `firstMismatchId` must be null when `intact` is true"},
        {"broken_naming_nothing", with(R"("intact":false,"entryCount":1,"firstMismatchId":null)"),
         nullptr, "invalid value: `firstMismatchId` must name an entry when `intact` is false"},
        {"hash_upper_case",
         R"({"intact":true,"entryCount":1,"firstMismatchId":null,"headHash":")" +
             std::string(64, 'A') + R"("})",
         nullptr,
         "invalid value: string "
         "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\", "
         "expected 64 lower-case hex digits at `headHash`"},
        // A head kept outside: passed on whole; one that does not hold cannot be intact.
        {"anchor_held", anchored_text, anchored_text.c_str(), nullptr},
        {"anchor_not_held_yet_intact",
         R"({"intact":true,"entryCount":3,"firstMismatchId":null,"headHash":")" + head +
             R"(","anchor":{"id":"e-1","value":")" + head + R"(","found":false,"holds":false}})",
         nullptr, "invalid value: `intact` must be false when the `anchor` does not hold"},
        {"anchor_incomplete",
         with(R"("intact":false,"entryCount":3,"firstMismatchId":"e-1",)"
              R"("anchor":{"id":"e-1"})"),
         nullptr, "missing field `value` at `anchor`"},
        {"hash_short", R"({"intact":true,"entryCount":1,"firstMismatchId":null,"headHash":"ab"})",
         nullptr, "invalid value: string \"ab\", expected 64 lower-case hex digits at `headHash`"},
    };
    for (const Case& c : cases) {
        auto verification = read_log_verification(json::parse(c.input));
        if (c.written == nullptr) {
            ASSERT_FALSE(verification.has_value()) << c.name;
            EXPECT_EQ(verification.error(), c.fault) << c.name;
            // The checks below dereference the record, which a refused input does not have.
            continue;
        }
        ASSERT_TRUE(verification.has_value()) << c.name << ": " << verification.error();
        const std::string written = write_log_verification(*verification);
        // A std::string against a const char*, so the contents are compared and not the pointers.
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(read_log_verification(json::parse(written)), verification) << c.name;
    }
}

// The answer has two members, each with a rule beyond its type: the format must be one of three
// names in lower case, and the path must not be empty. As elsewhere, an object or an array is
// accepted, an unknown key is dropped, and the object form is written.
TEST(ReadExportedReport, ReadsTheAnswerOrNamesTheFault) {
    struct Case {
        const char* input;
        std::string expected;  // written form, or the error
        bool ok;
    };
    const std::string long_name(100, 'x');
    // The raw strings hold JSON escapes, so `C:\\Users` is one backslash once parsed and is
    // doubled again on writing, and `\"1\"` keeps its quotes through the same round. "HTML" is
    // refused: the format is compared with its letter case. An empty path gets its own wording,
    // "empty string", in place of a quoted value.
    const std::vector<Case> cases = {
        {R"({"format": "html", "path": "/home/甲/文档/Ardentis 报表/r.html", "x": 1})",
         R"({"format":"html","path":"/home/甲/文档/Ardentis 报表/r.html"})", true},
        {R"(["csv", "C:\\Users\\甲\\Documents\\r \"1\".csv"])",
         R"({"format":"csv","path":"C:\\Users\\甲\\Documents\\r \"1\".csv"})", true},
        {R"({"format": "xccdf", "path": "/r.xml"})", R"({"format":"xccdf","path":"/r.xml"})", true},
        {R"({"format": "pdf", "path": "/r.pdf"})",
         "invalid value: string \"pdf\", expected `html`, `csv` or `xccdf` at `format`", false},
        {R"({"format": "HTML", "path": "/r.html"})",
         "invalid value: string \"HTML\", expected `html`, `csv` or `xccdf` at `format`", false},
        {R"({"format": "html", "path": ""})",
         "invalid value: empty string, expected the report's path at `path`", false},
        {R"({"format": "html"})", "missing field `path`", false},
        {R"({"format": "csv", "path": 7})",
         "invalid type: integer `7`, expected a string at `path`", false},
        {R"(["html"])", "invalid length 1, expected struct ExportedReport with 2 elements", false},
        {R"("/r.html")", "invalid type: string \"/r.html\", expected struct ExportedReport", false},
    };
    for (const Case& c : cases) {
        auto report = read_exported_report(json::parse(c.input));
        if (!c.ok) {
            ASSERT_FALSE(report.has_value()) << c.input;
            EXPECT_EQ(report.error(), c.expected);
            continue;
        }
        ASSERT_TRUE(report.has_value()) << c.input << ": " << report.error();
        const std::string written = write_exported_report(*report);
        EXPECT_EQ(written, c.expected);
        // An error result would not equal `report`, so this line also fails if the written form
        // cannot be read.
        EXPECT_EQ(read_exported_report(json::parse(written)), report);
    }
}

// Gives `depth` opening brackets, the inner text and as many closing ones: nested(2, "1") is
// [[1]]. With no inner text the innermost array is empty, so nested(64) is exactly 64 levels of
// arrays and no other value.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Tests parse_json on text alone, with no record involved. Its limits on depth and number of
// values hold for the whole text, including parts a record reader would drop as foreign: 100
// levels below an unknown key are refused like any others.
TEST(ParseJson, ReadsOneValueWithinTheLimitsOrNamesTheFault) {
    struct Case {
        const char* name;
        // A std::string and not a pointer, because some inputs contain a NUL that must count as
        // part of the text.
        std::string input;
        JsonLimits limits;
        // Empty when parsing must fail, in which case `fault` holds the full message.
        std::optional<json> value;
        std::string fault;
    };
    // The budget counts containers and keys as well as plain values. [1,...,9] is the array plus
    // nine numbers, 10 in total, and passes; a tenth number makes 11. An object with five members
    // is 1 + 5 keys + 5 values = 11 and is refused too.
    const JsonLimits small{.max_depth = 64, .max_values = 10};
    // Refusing repeated keys has to be asked for; with the default limits the last value wins, as
    // the first row shows. Keys clash just within one object, so "k" may occur again in a nested
    // or neighbouring one.
    const JsonLimits unique{.refuse_repeated_keys = true};
    const Case cases[] = {
        {"object_with_repeated_key",
         R"( {"k": 1, "k": [true, null, "二", 2.5]} )",
         {},
         json::parse(R"({"k": [true, null, "二", 2.5]})"),
         ""},
        {"repeated_key_refused_when_asked", R"({"name":"evil","name":"360"})", unique, std::nullopt,
         R"(repeated key "name")"},
        {"repeated_key_refused_deep_inside", R"({"a":[{"b":1,"c":{"d":1,"d":1}}]})", unique,
         std::nullopt, R"(repeated key "d")"},
        {"repeated_key_named_with_controls_escaped", "{\"\\u001b[2J\":1,\"\\u001b[2J\":2}", unique,
         std::nullopt, "repeated key \"\\u001b[2J\""},
        {"same_key_in_separate_objects", R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3}]})", unique,
         json::parse(R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3}]})"), ""},
        {"depth_64_accepted", nested(64), {}, json::parse(nested(64)), ""},
        {"depth_65_refused", nested(65), {}, std::nullopt, "nesting too deep: more than 64 levels"},
        {"deep_inside_an_unknown_key",
         R"({"terminalName": "x", "extra": )" + nested(100) + "}",
         {},
         std::nullopt,
         "nesting too deep: more than 64 levels"},
        {"only_openers",
         std::string(1 << 20, '['),
         {},
         std::nullopt,
         "nesting too deep: more than 64 levels"},
        {"values_at_the_budget", "[1,2,3,4,5,6,7,8,9]", small, json::parse("[1,2,3,4,5,6,7,8,9]"),
         ""},
        {"values_past_the_budget", "[1,2,3,4,5,6,7,8,9,10]", small, std::nullopt,
         "too many values: more than 10"},
        {"keys_count_too", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", small, std::nullopt,
         "too many values: more than 10"},
        {"nul_after_the_value",
         std::string("{}\0garbage", 10),
         {},
         std::nullopt,
         "parse error at line 1, column 3: unexpected NUL byte"},
        {"nul_inside_a_string_on_line_2",
         std::string("[\n\"a\0\"]", 7),
         {},
         std::nullopt,
         "parse error at line 2, column 3: unexpected NUL byte"},
        {"reader_fault_named_with_its_place",
         "[1,]",
         {},
         std::nullopt,
         "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
         "expected '[', '{', or a literal"},
        {"trailing_text",
         "{} x",
         {},
         std::nullopt,
         "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
         "last read: '{} x'; expected end of input"},
    };
    for (const Case& c : cases) {
        auto result = parse_json(c.input, c.limits);
        // Asks whether a value is expected at all; the expected JSON itself is compared below.
        if (c.value) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
            EXPECT_EQ(*result, *c.value) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.fault) << c.name;
        }
    }
}

// Guards the default limits against being set too low for real use. By the counting in the table
// above, an entry costs 11 (the object, five keys and five values), so 500 entries take 5500 and
// the whole state 5537. Lowering the default budget below that makes this test fail.
TEST(ParseJson, DefaultBudgetHoldsARealAnswerWithRoomToSpare) {
    // The biggest answer the service gives: a state with a full page of 500 entries.
    json state = base_state();
    // Drops the entry that came with the base state, so the page holds exactly 500.
    state["logs"] = json::array();
    for (int i = 0; i < 500; ++i) {
        state["logs"].push_back(state_log(i));
    }
    // Called without limits, so the defaults apply; the comparison below shows that the text was
    // read completely and not cut at some point.
    auto parsed = parse_json(state.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, state);
}

}  // namespace
}  // namespace ardentis
