// The record reader: the script's whole answer, as bytes, through the bounded JSON reader and
// every record reader; whatever reads must write and read back to the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "records/bounded_json.hpp"
#include "records/records.hpp"

using namespace ardentis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Sanitised before any parsing, so that bytes the JSON reader would refuse are tried too.
    const std::string shown = text::sanitize_error_text(bytes);
    fuzz::require_safe_text(shown);
    fuzz::require(text::sanitize_error_text(shown) == shown, "sanitising twice changes nothing");

    auto value = parse_json(bytes);
    // A refusal is a normal outcome and ends the run without a complaint. Its text is held to
    // UTF-8 alone, not to the cap and the control-character rules above.
    if (!value) {
        fuzz::require(text::is_valid_utf8(value.error()), "reader fault is valid UTF-8");
        return 0;
    }
    // The three readers try the same value independently. A failed read is no fault; only a record
    // that was read has to survive writing and reading back.
    if (auto state = read_security_state(*value)) {
        const std::string written = write_security_state(*state);
        auto again = parse_json(written);
        fuzz::require(again.has_value(), "a written state parses");
        // `require` aborts on a false condition, so `*again` is reached only when it holds a
        // value.
        auto reread = read_security_state(*again);
        fuzz::require(reread.has_value() && *reread == *state, "a written state reads back");
    }
    if (auto logs = read_action_logs(*value)) {
        const std::string written = write_action_logs(*logs);
        auto again = parse_json(written);
        fuzz::require(again.has_value(), "written logs parse");
        auto reread = read_action_logs(*again);
        fuzz::require(reread.has_value() && *reread == *logs, "written logs read back");
    }
    if (auto verification = read_log_verification(*value)) {
        // Exactly one of the two may hold: an intact log names no mismatch, a broken one names an
        // entry.
        fuzz::require(verification->intact != verification->firstMismatchId.has_value(),
                      "a verification read agrees with itself");
        const std::string written = write_log_verification(*verification);
        auto again = parse_json(written);
        fuzz::require(again.has_value(), "a written verification parses");
        auto reread = read_log_verification(*again);
        fuzz::require(reread.has_value() && *reread == *verification,
                      "a written verification reads back");
    }
    return 0;
}
