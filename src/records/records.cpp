/*
 * Converts the records between JSON values and structs, in both directions, from one table of
 * fields per record type. For reading, convert_record takes the object or the array form, walks
 * `Layout<R>::fields` and lets each row call the `convert` overload for its member's type, which
 * comes back to convert_record for a nested record. For writing, write_record walks the same table
 * and calls `write_value` in the same way. A fault returns as a `Status` and gains one step of its
 * path at each level it leaves; the public read functions turn it into text. Two of them then
 * check rules that the tables can't express.
 */
#include "records/records.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "text/utf8.hpp"

namespace ardentis {
namespace {

using nlohmann::json;

// A read fault: the message, plus where it was met, gathered while unwinding so that the
// user can tell which of many similar entries was at fault.
struct Fault {
    std::string message;
    // Built from the innermost step outwards while the calls return, for example `logs[2].id`.
    // Stays empty when the fault concerns the outermost value itself.
    std::string where;

    // Puts the key in front of the path so far. After `id` and then index 2 the path is `[2].id`;
    // the key `logs` makes it `logs[2].id`. The dot is left out before a bracket, and a key that
    // is the first step stands alone.
    void inside_key(std::string_view key) {
        if (where.empty()) {
            where = key;
        } else if (where.front() == '[') {
            where.insert(0, key);
        } else {
            where.insert(0, std::string(key) + ".");
        }
    }

    // Needs a dot only when a key follows: index 2 before `id` gives `[2].id`, before `[0]` it
    // gives `[2][0]`, and on an empty path just `[2]`.
    void inside_index(std::size_t index) {
        std::string step = "[" + std::to_string(index) + "]";
        if (!where.empty() && where.front() != '[') {
            step += ".";
        }
        where.insert(0, step);
    }

    // Callable only on an expiring fault, because it moves the message out; callers write
    // `std::move(status.error()).text()` and must not use the fault afterwards.
    std::string text() && {
        if (where.empty()) {
            return std::move(message);
        }
        return std::move(message) + " at `" + where + "`";
    }
};

using Status = std::expected<void, Fault>;

// Long strings are cut so that a fault message stays readable in a dialog.
constexpr std::size_t kShownStringBytes = 64;

// Scalars are shown with their value, arrays and objects by kind alone, so a large container
// doesn't end up in a message.
std::string describe_received(const json& value) {
    // The default error handler of `dump` throws on invalid UTF-8. Replacing bad bytes keeps the
    // description of a fault from failing itself, which matters most for the shortened string
    // below.
    const auto dump = [](const json& v) {
        return v.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + dump(value) + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + dump(value) + "`";
        case json::value_t::number_float:
            return "number `" + dump(value) + "`";
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            // Counts the raw bytes before escaping, so the text shown can be longer than 64 bytes
            // when it holds quotes or control characters.
            if (s.size() <= kShownStringBytes) {
                return "string " + dump(value);
            }
            // The cut ignores character borders: a three-byte character that starts at offset 63
            // leaves one stray byte, which `dump` replaces. The ellipsis stands outside the
            // closing quote, so it can't be taken for part of the string.
            return "string " + dump(json(s.substr(0, kShownStringBytes))) + "…";
        }
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        // Listed so that the switch names every `value_t` and a compiler can warn about a new one;
        // both share the fallback after it.
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return "unknown value";
}

// Leaves the path empty: this level doesn't know its own key or index, so the callers add them as
// the fault passes through.
std::unexpected<Fault> wrong_type(const json& received, std::string_view expected) {
    return std::unexpected(Fault{describe_wrong_type(received, expected), {}});
}

// --- field kinds ---------------------------------------------------------------------------

Status convert(const json& value, std::string& out) {
    // The type is tested first because `get_ref` throws on any other type. On a fault `out` keeps
    // what it held.
    if (!value.is_string()) {
        return wrong_type(value, "a string");
    }
    out = value.get_ref<const std::string&>();
    return {};
}

// Two kinds of fault: a string "80" or the number 80.0 is an invalid type, while 70000 or -1 is an
// integer and therefore an invalid value. Both messages name the same expected range.
Status convert(const json& value, std::uint16_t& out) {
    constexpr std::string_view kExpected = "an integer from 0 to 65535";
    if (!value.is_number_integer()) {
        return wrong_type(value, kExpected);
    }
    // A value built in code may hold a non-negative integer as signed; the parser never does.
    const bool in_range =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()
            : value.get<std::int64_t>() >= 0 &&
                  value.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max();
    // The range must be settled before this conversion, which narrows without a check: 65616 would
    // silently become port 80.
    if (in_range) {
        out = value.get<std::uint16_t>();
        return {};
    }
    return std::unexpected(Fault{describe_invalid_value(value, kExpected), {}});
}

// Accepts the full unsigned range. An integer literal too large for 64 bits is parsed as a
// floating-point number, so it's refused above as a wrong type, not as a wrong value.
Status convert(const json& value, std::uint64_t& out) {
    constexpr std::string_view kExpected = "a non-negative integer";
    if (!value.is_number_integer()) {
        return wrong_type(value, kExpected);
    }
    // The signed reading is taken only for a value stored as signed. An unsigned value of 2^63 or
    // more would turn negative in it and be refused wrongly.
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
        out = value.get<std::uint64_t>();
        return {};
    }
    return std::unexpected(Fault{describe_invalid_value(value, kExpected), {}});
}

// Strict: 0, 1 and "true" are not taken for booleans.
Status convert(const json& value, bool& out) {
    if (!value.is_boolean()) {
        return wrong_type(value, "a boolean");
    }
    out = value.get<bool>();
    return {};
}

// Null gives none, and convert_object passes null for an absent optional key, so both end the same
// way. An empty string is a value and stays distinct from none.
Status convert(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) {
        return wrong_type(value, "a string or null");
    }
    out = value.get_ref<const std::string&>();
    return {};
}

// Keeps three states apart: true, false and none. This overload has to stay a non-template: it
// wins over the `std::optional<R>` template below, which would look for a record layout of `bool`.
Status convert(const json& value, std::optional<bool>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_boolean()) {
        return wrong_type(value, "a boolean or null");
    }
    out = value.get<bool>();
    return {};
}

// Declared ahead because the two sides call each other: the overloads below need convert_record
// for nested records, and it reaches them again through the layout tables.
template <class R>
Status convert_record(const json& value, R& out);

// A waiver's ports: a list of port numbers.
Status convert(const json& value, std::vector<std::uint16_t>& out) {
    if (!value.is_array()) {
        return wrong_type(value, "a sequence");
    }
    // Starts from an empty list so that the result holds this array alone. After a fault the ports
    // read so far stay in `out`; the public readers discard the whole record then.
    out.clear();
    std::size_t index = 0;
    for (const json& element : value) {
        std::uint16_t port = 0;
        if (auto status = convert(element, port); !status) {
            status.error().inside_index(index);
            return status;
        }
        out.push_back(port);
        ++index;
    }
    return {};
}

// A verdict nests inside the verdicts as a plain member.
Status convert(const json& value, ItemVerdict& out) {
    // A layout row knows only `convert`, and no template here accepts a bare record. Another
    // record type held directly as a member needs a pair of overloads like this one and its
    // `write_value`.
    return convert_record(value, out);
}

// Reads into a local record first, so `out` changes only when the whole record was good; a fault
// halfway leaves the former value in place.
template <class R>
Status convert(const json& value, std::optional<R>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    R record;
    if (auto status = convert_record(value, record); !status) {
        return status;
    }
    out = std::move(record);
    return {};
}

// The map's keys are free text and not checked against a list. They serve as path steps, so a
// fault in one entry can be told from the same fault in another.
template <class R>
Status convert(const json& value, std::map<std::string, R>& out) {
    if (!value.is_object()) {
        return wrong_type(value, "a map");
    }
    out.clear();
    for (const auto& [key, element] : value.items()) {
        R record;
        if (auto status = convert_record(element, record); !status) {
            status.error().inside_key(key);
            return status;
        }
        // `emplace` would drop a second entry with the same key, but a JSON object value holds
        // each key once, so none is lost.
        out.emplace(key, std::move(record));
    }
    return {};
}

// Keeps the order of the array. A bad `id` in the third element is reported at `[2].id`, and
// elements after the first bad one are not read.
template <class R>
Status convert(const json& value, std::vector<R>& out) {
    if (!value.is_array()) {
        return wrong_type(value, "a sequence");
    }
    out.clear();
    out.reserve(value.size());
    std::size_t index = 0;
    for (const json& element : value) {
        R record;
        if (auto status = convert_record(element, record); !status) {
            status.error().inside_index(index);
            return status;
        }
        out.push_back(std::move(record));
        ++index;
    }
    return {};
}

// --- writing -------------------------------------------------------------------------------

void write_text(std::string& out, std::string_view text) {
    // Text read from parsed JSON is always valid; a record filled in by code might not be,
    // and the page must still get parseable JSON.
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::decode_utf8_lossy(text);
        // The view now points into `repaired`, which is why that string is declared outside this
        // block: it must live until the loop below has finished.
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                // Where `char` is signed, bytes from 0x80 up are negative and would count as less
                // than 0x20; without the cast every non-ASCII character would be escaped as if it
                // were a control character.
                if (static_cast<unsigned char>(c) < 0x20) {
                    const auto u = static_cast<unsigned char>(c);
                    out.append("\\u00");
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// These overloads mirror the `convert` set. A member type needs one in each, or the layout row
// that names it doesn't compile.
void write_value(std::string& out, const std::string& value) {
    write_text(out, value);
}
void write_value(std::string& out, std::uint16_t value) {
    out.append(std::to_string(value));
}
void write_value(std::string& out, std::uint64_t value) {
    out.append(std::to_string(value));
}
// A string literal passed as the value would land here, since a pointer converts to `bool` in
// preference to `std::string`. Literal text goes through write_text.
void write_value(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}
// None is written as null. Whether the key appears at all is decided earlier, by write_record.
void write_value(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        write_text(out, *value);
    } else {
        out.append("null");
    }
}

void write_value(std::string& out, const std::optional<bool>& value) {
    if (value) {
        write_value(out, *value);
    } else {
        out.append("null");
    }
}

// Declared ahead for the same mutual recursion as convert_record.
template <class R>
void write_record(std::string& out, const R& record);

// As a non-template it's chosen over the `std::vector<R>` template, which would look for a record
// layout of a plain number.
void write_value(std::string& out, const std::vector<std::uint16_t>& ports) {
    out.push_back('[');
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        write_value(out, ports[i]);
    }
    out.push_back(']');
}

// A verdict nests inside the verdicts as a plain member.
void write_value(std::string& out, const ItemVerdict& value) {
    write_record(out, value);
}

template <class R>
void write_value(std::string& out, const std::optional<R>& value) {
    if (value) {
        write_record(out, *value);
    } else {
        out.append("null");
    }
}

// `std::map` iterates in ascending key order, so equal maps give equal text whatever order they
// were filled in.
template <class R>
void write_value(std::string& out, const std::map<std::string, R>& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, record] : map) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_text(out, key);
        out.push_back(':');
        write_record(out, record);
    }
    out.push_back('}');
}

// Order is kept, and an empty list becomes `[]`, not null.
template <class R>
void write_value(std::string& out, const std::vector<R>& list) {
    out.push_back('[');
    bool first = true;
    for (const R& record : list) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_record(out, record);
    }
    out.push_back(']');
}

// --- record layouts ------------------------------------------------------------------------

template <class R>
struct Field {
    std::string_view key;
    // Applies to the object form only; the array form goes by `left_out`. A field that sets this
    // without `left_out` must have a type that reads null, because convert_object feeds it null
    // when the key is absent and ignores the status.
    bool optional;
    // Plain function pointers, not `std::function`, so that whole tables can be `constexpr`.
    Status (*read)(const json&, R&);
    void (*write)(std::string&, const R&);
    // A field added after the record's first form: it may be missing from either form (and then
    // holds its default), and it is not written while it holds its default, so readers of the
    // first form see exactly what they always saw.
    bool (*left_out)(const R&) = nullptr;
};

// The member pointer is a template argument, so the lambdas capture nothing and convert to
// function pointers. The overloads of `convert` and `write_value` are picked at compile time from
// the member's type.
template <class R, auto Member>
constexpr Field<R> field(std::string_view key, bool optional = false) {
    return Field<R>{
        key,
        optional,
        [](const json& value, R& record) { return convert(value, record.*Member); },
        [](std::string& out, const R& record) { write_value(out, record.*Member); },
    };
}

// For fields that came after the first form. In a layout they must follow all the `field` rows,
// because convert_array takes the first absent one as the end of the record.
template <class R, auto Member>
constexpr Field<R> added_field(std::string_view key) {
    return Field<R>{
        key,
        true,
        [](const json& value, R& record) { return convert(value, record.*Member); },
        [](std::string& out, const R& record) { write_value(out, record.*Member); },
        [](const R& record) {
            // Compares with the value-initialised type (false, 0, none, an empty list), not with
            // an initialiser in the struct. A member that starts as anything else would be dropped
            // when it holds zero and come back as its initialiser.
            return record.*Member == std::remove_cvref_t<decltype(record.*Member)>{};
        },
    };
}

// Only declared, so a record type without a specialisation fails to compile. The order of `fields`
// is both the positions of the array form and the order of the written keys. The count in
// `positional` covers the first form alone and is typed by hand: it must match the number of
// `field` rows.
template <class R>
struct Layout;

template <>
struct Layout<PortStatus> {
    static constexpr std::string_view expectation = "struct PortStatus";
    static constexpr std::string_view positional = "struct PortStatus with 3 elements";
    static constexpr std::array fields{
        field<PortStatus, &PortStatus::port>("port"),
        field<PortStatus, &PortStatus::blocked>("blocked"),
        field<PortStatus, &PortStatus::risk>("risk"),
    };
};

// `lastActionAt` may be missing from an object, but not from an array: four elements are an
// invalid length, and null has to stand in the fifth place.
template <>
struct Layout<SoftwareStatus> {
    static constexpr std::string_view expectation = "struct SoftwareStatus";
    static constexpr std::string_view positional = "struct SoftwareStatus with 5 elements";
    static constexpr std::array fields{
        field<SoftwareStatus, &SoftwareStatus::name>("name"),
        field<SoftwareStatus, &SoftwareStatus::label>("label"),
        field<SoftwareStatus, &SoftwareStatus::installed>("installed"),
        field<SoftwareStatus, &SoftwareStatus::source>("source"),
        field<SoftwareStatus, &SoftwareStatus::lastActionAt>("lastActionAt", true),
    };
};

template <>
struct Layout<ActionLog> {
    static constexpr std::string_view expectation = "struct ActionLog";
    static constexpr std::string_view positional = "struct ActionLog with 5 elements";
    static constexpr std::array fields{
        field<ActionLog, &ActionLog::id>("id"),
        field<ActionLog, &ActionLog::timestamp>("timestamp"),
        field<ActionLog, &ActionLog::category>("category"),
        field<ActionLog, &ActionLog::status>("status"),
        field<ActionLog, &ActionLog::message>("message"),
    };
};

template <>
struct Layout<Waived> {
    static constexpr std::string_view expectation = "struct Waived";
    static constexpr std::string_view positional = "struct Waived with 4 elements";
    static constexpr std::array fields{
        field<Waived, &Waived::id>("id"),
        field<Waived, &Waived::reason>("reason"),
        field<Waived, &Waived::approver>("approver"),
        field<Waived, &Waived::expires>("expires"),
    };
};

// Arrays of one to five elements are accepted. A verdict whose added fields hold their defaults is
// written with the key `met` alone.
template <>
struct Layout<ItemVerdict> {
    static constexpr std::string_view expectation = "struct ItemVerdict";
    static constexpr std::string_view positional = "struct ItemVerdict with 1 element";
    static constexpr std::array fields{
        field<ItemVerdict, &ItemVerdict::met>("met"),
        added_field<ItemVerdict, &ItemVerdict::portMet>("portMet"),
        added_field<ItemVerdict, &ItemVerdict::notApplicable>("notApplicable"),
        added_field<ItemVerdict, &ItemVerdict::waived>("waived"),
        added_field<ItemVerdict, &ItemVerdict::waivedPorts>("waivedPorts"),
    };
};

// Five to seven elements are accepted. In an array `name` can't be given without `ports` before
// it; in an object either may stand alone.
template <>
struct Layout<Waiver> {
    static constexpr std::string_view expectation = "struct Waiver";
    static constexpr std::string_view positional = "struct Waiver with 5 elements";
    // What only some items have comes last, so the positional form ends where they start.
    static constexpr std::array fields{
        field<Waiver, &Waiver::id>("id"),           field<Waiver, &Waiver::item>("item"),
        field<Waiver, &Waiver::reason>("reason"),   field<Waiver, &Waiver::approver>("approver"),
        field<Waiver, &Waiver::expires>("expires"), added_field<Waiver, &Waiver::ports>("ports"),
        added_field<Waiver, &Waiver::name>("name"),
    };
};

template <>
struct Layout<ComplianceVerdicts> {
    static constexpr std::string_view expectation = "struct ComplianceVerdicts";
    static constexpr std::string_view positional = "struct ComplianceVerdicts with 4 elements";
    static constexpr std::array fields{
        field<ComplianceVerdicts, &ComplianceVerdicts::remote>("remote"),
        field<ComplianceVerdicts, &ComplianceVerdicts::firewall>("firewall"),
        field<ComplianceVerdicts, &ComplianceVerdicts::ports>("ports"),
        field<ComplianceVerdicts, &ComplianceVerdicts::software>("software"),
    };
};

template <>
struct Layout<ReadingNote> {
    static constexpr std::string_view expectation = "struct ReadingNote";
    static constexpr std::string_view positional = "struct ReadingNote with 2 elements";
    static constexpr std::array fields{
        field<ReadingNote, &ReadingNote::item>("item"),
        field<ReadingNote, &ReadingNote::text>("text"),
    };
};

// Nine elements make the first form and six added fields may follow, so lengths 9 to 15 are read.
// A new field goes at the very end as an added_field; put anywhere earlier, it would shift the
// positions of those after it.
template <>
struct Layout<SecurityState> {
    static constexpr std::string_view expectation = "struct SecurityState";
    static constexpr std::string_view positional = "struct SecurityState with 9 elements";
    static constexpr std::array fields{
        field<SecurityState, &SecurityState::terminalName>("terminalName"),
        field<SecurityState, &SecurityState::remoteDesktopPort>("remoteDesktopPort"),
        field<SecurityState, &SecurityState::targetRemoteDesktopPort>("targetRemoteDesktopPort"),
        field<SecurityState, &SecurityState::remoteDesktopRuleReady>("remoteDesktopRuleReady"),
        field<SecurityState, &SecurityState::firewallEnabled>("firewallEnabled"),
        field<SecurityState, &SecurityState::dangerousPorts>("dangerousPorts"),
        field<SecurityState, &SecurityState::softwares>("softwares"),
        field<SecurityState, &SecurityState::logs>("logs"),
        field<SecurityState, &SecurityState::lastScanAt>("lastScanAt"),
        added_field<SecurityState, &SecurityState::olderLogCount>("olderLogCount"),
        added_field<SecurityState, &SecurityState::remoteDesktopNotApplicable>(
            "remoteDesktopNotApplicable"),
        added_field<SecurityState, &SecurityState::waivers>("waivers"),
        added_field<SecurityState, &SecurityState::compliance>("compliance"),
        added_field<SecurityState, &SecurityState::logDamage>("logDamage"),
        added_field<SecurityState, &SecurityState::readingNotes>("readingNotes"),
    };
};

template <>
struct Layout<LogAnchor> {
    static constexpr std::string_view expectation = "struct LogAnchor";
    static constexpr std::string_view positional = "struct LogAnchor with 4 elements";
    static constexpr std::array fields{
        field<LogAnchor, &LogAnchor::id>("id"),
        field<LogAnchor, &LogAnchor::value>("value"),
        field<LogAnchor, &LogAnchor::found>("found"),
        field<LogAnchor, &LogAnchor::holds>("holds"),
    };
};

// The table settles types and presence only; how `intact`, `firstMismatchId` and `anchor` must
// agree is checked in read_log_verification.
template <>
struct Layout<LogVerification> {
    static constexpr std::string_view expectation = "struct LogVerification";
    static constexpr std::string_view positional = "struct LogVerification with 4 elements";
    // Every key required, `firstMismatchId` included (null when intact).
    static constexpr std::array fields{
        field<LogVerification, &LogVerification::intact>("intact"),
        field<LogVerification, &LogVerification::entryCount>("entryCount"),
        field<LogVerification, &LogVerification::firstMismatchId>("firstMismatchId"),
        field<LogVerification, &LogVerification::headHash>("headHash"),
        added_field<LogVerification, &LogVerification::anchor>("anchor"),
    };
};

template <>
struct Layout<ExportedReport> {
    static constexpr std::string_view expectation = "struct ExportedReport";
    static constexpr std::string_view positional = "struct ExportedReport with 2 elements";
    static constexpr std::array fields{
        field<ExportedReport, &ExportedReport::format>("format"),
        field<ExportedReport, &ExportedReport::path>("path"),
    };
};

// Goes through the members that are present first and looks for missing ones afterwards, so a
// wrong value is reported ahead of an absent key.
template <class R>
Status convert_object(const json& object, R& out) {
    constexpr auto& fields = Layout<R>::fields;
    std::array<bool, fields.size()> seen{};
    // The parsed object holds each key once, in ascending byte order, which fixes which
    // fault is met first when several members are wrong.
    for (const auto& [key, value] : object.items()) {
        // A key that matches no row runs off the end of this loop and is ignored, so an object
        // with additional members still reads.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) {
                continue;
            }
            if (auto status = fields[i].read(value, out); !status) {
                status.error().inside_key(fields[i].key);
                return status;
            }
            seen[i] = true;
            break;
        }
    }
    // Reports the first missing field in layout order. The path stays that of the enclosing
    // record: a log without its id, third in a list, gives "missing field `id` at `[2]`".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) {
            continue;
        }
        if (!fields[i].optional) {
            return std::unexpected(Fault{"missing field `" + std::string(fields[i].key) + "`", {}});
        }
        // An absent optional reads as none, an absent added field keeps its default.
        if (fields[i].left_out == nullptr) {
            (void)fields[i].read(json(nullptr), out);
        }
    }
    return {};
}

// Takes elements by position in layout order. For LogVerification, with four first-form rows and
// one added, lengths 4 and 5 pass; 3 gives "invalid length 3, expected struct LogVerification with
// 4 elements", and 6 fails likewise.
template <class R>
Status convert_array(const json& array, R& out) {
    constexpr auto& fields = Layout<R>::fields;
    const auto length_fault = [&] {
        return std::unexpected(Fault{"invalid length " + std::to_string(array.size()) +
                                         ", expected " + std::string(Layout<R>::positional),
                                     {}});
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= array.size()) {
            if (fields[i].left_out != nullptr) {
                break;  // the first form ends here
            }
            return length_fault();
        }
        if (auto status = fields[i].read(array[i], out); !status) {
            // Named by the field's key, not its position, so both forms report a fault under the
            // same path.
            status.error().inside_key(fields[i].key);
            return status;
        }
    }
    // Reached only after the known elements were read, so a bad element is reported ahead of a
    // surplus one.
    if (array.size() > fields.size()) {
        return length_fault();
    }
    return {};
}

// Called anew for each nested record, so an object may hold records in array form and the other
// way round.
template <class R>
Status convert_record(const json& value, R& out) {
    if (value.is_object()) {
        return convert_object(value, out);
    }
    if (value.is_array()) {
        return convert_array(value, out);
    }
    return wrong_type(value, Layout<R>::expectation);
}

// Writes the object form whatever form the record was read from.
template <class R>
void write_record(std::string& out, const R& record) {
    out.push_back('{');
    bool first = true;
    for (const auto& f : Layout<R>::fields) {
        if (f.left_out != nullptr && f.left_out(record)) {
            continue;
        }
        // The comma depends on what has been written, not on the row number, since rows left out
        // would otherwise leave stray commas.
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_text(out, f.key);
        out.push_back(':');
        f.write(out, record);
    }
    out.push_back('}');
}

}  // namespace

// For a value of the wrong JSON type: `invalid type: string "80", expected an integer from 0 to
// 65535`.
std::string describe_wrong_type(const json& received, std::string_view expected) {
    return "invalid type: " + describe_received(received) + ", expected " + std::string(expected);
}

// For a value of the right type that is still refused, such as an integer out of range or an
// unknown format name.
std::string describe_invalid_value(const json& received, std::string_view expected) {
    return "invalid value: " + describe_received(received) + ", expected " + std::string(expected);
}

// All or nothing: after a fault the partly filled state is dropped and only the text is returned.
std::expected<SecurityState, std::string> read_security_state(const json& value) {
    SecurityState state;
    if (auto status = convert_record(value, state); !status) {
        return std::unexpected(std::move(status.error()).text());
    }
    return state;
}

// The outermost value is a list, so this goes through `convert`, and a fault's path begins with an
// index. An empty array is a valid, empty result.
std::expected<std::vector<ActionLog>, std::string> read_action_logs(const json& value) {
    std::vector<ActionLog> logs;
    if (auto status = convert(value, logs); !status) {
        return std::unexpected(std::move(status.error()).text());
    }
    return logs;
}

std::expected<LogVerification, std::string> read_log_verification(const json& value) {
    LogVerification verification;
    if (auto status = convert_record(value, verification); !status) {
        return std::unexpected(std::move(status.error()).text());
    }
    // Equal means contradictory: intact with a mismatch named, or not intact with none named. The
    // two other combinations pass.
    if (verification.intact == verification.firstMismatchId.has_value()) {
        return std::unexpected(
            verification.intact
                ? std::string("invalid value: `firstMismatchId` must be null when `intact` is true")
                : std::string("invalid value: `firstMismatchId` must name an entry when `intact` "
                              "is false"));
    }
    // Works one way only: an anchor that holds may still go with `intact` false, since the
    // mismatch can lie elsewhere.
    if (verification.anchor && !verification.anchor->holds && verification.intact) {
        return std::unexpected(
            std::string("invalid value: `intact` must be false when the `anchor` does not hold"));
    }
    // The length test also refuses an empty hash, which the character search alone would let
    // through. Upper-case digits are refused.
    const auto& hash = verification.headHash;
    const bool hex = hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == hash.npos;
    if (!hex) {
        // The conversion is over and no caller will add a path, so the fault is built with its key
        // already in place.
        return std::unexpected(
            Fault{describe_invalid_value(json(hash), "64 lower-case hex digits"), "headHash"}
                .text());
    }
    return verification;
}

std::expected<ExportedReport, std::string> read_exported_report(const json& value) {
    ExportedReport report;
    if (auto status = convert_record(value, report); !status) {
        return std::unexpected(std::move(status.error()).text());
    }
    // The page shows the path as where the report is: a format it did not ask for or no path
    // at all means the answer is not what it claims to be.
    if (report.format != "html" && report.format != "csv" && report.format != "xccdf") {
        // The comparison is exact, so "HTML" is refused, with a message that ends in "at
        // `format`".
        return std::unexpected(
            Fault{describe_invalid_value(json(report.format), "`html`, `csv` or `xccdf`"), "format"}
                .text());
    }
    if (report.path.empty()) {
        return std::unexpected(
            Fault{"invalid value: empty string, expected the report's path", "path"}.text());
    }
    return report;
}

// The text has no white space between tokens, and line breaks inside strings are escaped, so the
// result is a single line.
std::string write_security_state(const SecurityState& state) {
    std::string out;
    write_record(out, state);
    return out;
}

std::string write_action_logs(const std::vector<ActionLog>& logs) {
    std::string out;
    write_value(out, logs);
    return out;
}

// The reader's cross-checks are not repeated here: the record is written as it stands, even if its
// fields disagree.
std::string write_log_verification(const LogVerification& verification) {
    std::string out;
    write_record(out, verification);
    return out;
}

std::string write_exported_report(const ExportedReport& report) {
    std::string out;
    write_record(out, report);
    return out;
}

}  // namespace ardentis
