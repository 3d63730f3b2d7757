// The program's table of commands against python_service/ardentis_service/commands.json, which
// the service script and the page read: a command renamed, added or given another argument on
// one side only fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "commands/contract.hpp"
#include "records/records.hpp"

namespace ardentis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Read from the source tree named by ARDENTIS_SOURCE_DIR, so the working directory of the test run
// does not matter. A file that is missing or is not valid JSON makes json::parse throw, which
// gtest reports as a failure of the calling test.
json contract_file() {
    std::ifstream in(fs::path(ARDENTIS_SOURCE_DIR) / "python_service" / "ardentis_service" /
                     "commands.json");
    return json::parse(in);
}

// The spelling the file uses, both as a row's "argument" and as the key under "arguments" that
// holds an object argument's shape. A value without a case comes out as "?", which then shows in
// the failed comparison.
std::string argument_name(contract::Argument argument) {
    switch (argument) {
        case contract::Argument::none:
            return "none";
        case contract::Argument::product_name:
            return "name";
        case contract::Argument::log_page:
            return "page";
        case contract::Argument::report_format:
            return "format";
        case contract::Argument::log_anchor:
            return "anchor";
        case contract::Argument::waiver:
            return "waiver";
        case contract::Argument::waiver_id:
            return "waiverId";
        case contract::Argument::log_entry:
            return "entry";
    }
    return "?";
}

// The brackets mark a list: a row says "ActionLog[]", while the file's "records" describe the
// single entry under "ActionLog".
std::string record_name(contract::Record record) {
    switch (record) {
        case contract::Record::security_state:
            return "SecurityState";
        case contract::Record::action_logs:
            return "ActionLog[]";
        case contract::Record::log_verification:
            return "LogVerification";
        case contract::Record::exported_report:
            return "ExportedReport";
    }
    return "?";
}

// A row as the file writes it, from the program's table.
json as_in_file(const contract::CommandRow& row) {
    json out{{"command", std::string(row.name)},
             {"argument", argument_name(row.argument)},
             {"record", record_name(row.record)},
             {"conversionFault", std::string(row.conversion_fault)}};
    // Asked before changes_machine() because the other branch writes an item, and a row that
    // administers has an empty one.
    if (row.administers) {
        out["administers"] = std::string(row.action);
    } else if (row.changes_machine()) {
        out["item"] = std::string(row.item);
        out["action"] = std::string(row.action);
    }
    return out;
}

// Flattens a row of the file to the same shape, so that the two can be compared whole: the nested
// "administration" and "remediation" become plain keys. Keys not copied here take no part in the
// comparison, and at() throws if one of the copied keys is absent.
json as_in_file(const json& row) {
    json out{{"command", row.at("command")},
             {"argument", row.at("argument")},
             {"record", row.at("record")},
             {"conversionFault", row.at("conversionFault")}};
    if (row.contains("administration")) {
        out["administers"] = row["administration"].at("action");
    } else if (row.contains("remediation")) {
        out["item"] = row["remediation"].at("item");
        out["action"] = row["remediation"].at("action");
    }
    return out;
}

TEST(Contract, TheProgramsTableIsTheFiles) {
    const json file = contract_file();
    json expected = json::array();
    for (const json& row : file.at("commands")) {
        expected.push_back(as_in_file(row));
    }
    json table = json::array();
    for (const contract::CommandRow& row : contract::kCommands) {
        table.push_back(as_in_file(row));
    }
    // Arrays compare element by element, so the order of the commands counts too; the order of
    // keys within a row does not.
    EXPECT_EQ(table, expected);
}

TEST(Contract, EveryItemHasOneRemediation) {
    std::map<std::string, int> seen;
    for (const contract::CommandRow& row : contract::kCommands) {
        if (row.administers) {
            EXPECT_TRUE(row.item.empty()) << row.name;
            EXPECT_TRUE(contract::changes_machine(row.name));
        } else if (row.changes_machine()) {
            ++seen[std::string(row.item)];
            // Compares addresses: the lookup has to return the row of the table itself, not an
            // equal copy.
            EXPECT_EQ(&contract::remediation_of(row.item), &row);
            EXPECT_TRUE(contract::changes_machine(row.name));
        } else {
            EXPECT_FALSE(contract::changes_machine(row.name));
        }
    }
    // Comparing the whole map catches an item with no remediation, one with two, and an item not
    // named here.
    EXPECT_EQ(seen, (std::map<std::string, int>{
                        {"firewall", 1}, {"ports", 1}, {"remote", 1}, {"software", 1}}));
    EXPECT_FALSE(contract::changes_machine("doctor"));
    EXPECT_EQ(contract::find_command("Enable_Firewall"), nullptr);
}

// The keys of the JSON object arguments, which the service reads too, are the file's.
TEST(Contract, TheObjectArgumentsHaveTheFilesKeys) {
    const json file = contract_file();
    // The fault's wording is part of the contract, so it is compared as exact text.
    EXPECT_EQ(file.at("argumentFault"), std::string(contract::kArgumentFault));
    for (const contract::CommandRow& row : contract::kCommands) {
        if (!contract::is_object_argument(row.argument)) {
            continue;
        }
        const json& shape = file.at("arguments").at(argument_name(row.argument));
        // Both lists keep the table's order and become JSON arrays, so the file must name its keys
        // in that order as well.
        std::vector<std::string> listed;
        std::vector<std::string> required;
        for (const contract::ArgumentKey& key : contract::argument_keys(row.argument)) {
            listed.emplace_back(key.key);
            if (key.required) {
                required.emplace_back(key.key);
            }
        }
        EXPECT_EQ(json(listed), shape.at("keys")) << row.name;
        EXPECT_EQ(json(required), shape.at("required")) << row.name;
    }
}

// Every command of the table, with each key it takes, in the one usage text.
TEST(Contract, TheUsageListsEveryCommandWithItsArguments) {
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> help{"--help"};
    ASSERT_EQ(run_cli(help, out, err), 0);
    const std::string text = out.str();
    for (const contract::CommandRow& row : contract::kCommands) {
        const std::string start = "\n  " + std::string(row.name);
        // The name may also be the beginning of a longer one, so a hit counts only when a space or
        // the line's end follows; otherwise the search goes on one character further. At the very
        // end of the text the index reads the string's closing NUL, which is no match either.
        auto at = text.find(start);
        while (at != std::string::npos && text[at + start.size()] != ' ' &&
               text[at + start.size()] != '\n') {
            at = text.find(start, at + 1);
        }
        ASSERT_NE(at, std::string::npos) << row.name << "\n" << text;
        // Skips the newline that the match starts with. On a last line without a newline the
        // length is huge, and substr cuts it to what is left.
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        for (const contract::ArgumentKey& key : contract::argument_keys(row.argument)) {
            EXPECT_NE(line.find("\"" + std::string(key.key) + "\": "), std::string::npos) << line;
        }
    }
}

TEST(Contract, TheRecordsHaveTheFilesFields) {
    const json shapes = contract_file().at("records");
    // One entry in each list, so that the record of that entry can be picked out of the written
    // state below.
    SecurityState state;
    state.dangerousPorts.push_back({445, false, "r"});
    state.softwares.push_back({"360", "l", false, "s", std::nullopt});
    state.logs.push_back({"1", "t", "c", "info", "m"});
    state.readingNotes.push_back({"ports", "t"});
    const json written = json::parse(write_security_state(state));
    // Samples come from the program's own writers, so the keys are the ones it really sends. A new
    // record needs an entry here to be compared.
    const std::map<std::string, json> records{
        {"SecurityState", written},
        {"PortStatus", written.at("dangerousPorts").at(0)},
        {"SoftwareStatus", written.at("softwares").at(0)},
        {"ActionLog", written.at("logs").at(0)},
        {"ReadingNote", written.at("readingNotes").at(0)},
        {"LogVerification", json::parse(write_log_verification({true, 0, std::nullopt, "h"}))},
        {"ExportedReport", json::parse(write_exported_report({"csv", "p"}))},
    };
    for (const auto& [name, value] : records) {
        // The optional fields written here (a note, so that its record is seen) are listed
        // apart from the required ones.
        const std::vector<std::string> optional = shapes.at(name).at("optional");
        std::vector<std::string> keys;
        for (const auto& item : value.items()) {
            if (std::find(optional.begin(), optional.end(), item.key()) == optional.end()) {
                keys.push_back(item.key());
            }
        }
        std::vector<std::string> fields = shapes.at(name).at("fields");
        std::sort(fields.begin(), fields.end());
        std::sort(keys.begin(), keys.end());
        // With optional keys left out and both sides sorted, a required field not written fails,
        // as does a written one the file does not list.
        EXPECT_EQ(keys, fields) << name;
    }
}

}  // namespace
}  // namespace ardentis
