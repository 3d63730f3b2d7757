/*
 * Parses one JSON text into a tree while counting values and nesting, so that an oversized input
 * is abandoned midway. The reader calls the handler as it goes: scalars and containers pass
 * through `add`, which places them under the container on top of a stack, while `key` prepares the
 * slot for the value that follows. A handler that returns false stops the parse and leaves its
 * reason in one fault string, which becomes the returned error.
 */
#include "records/bounded_json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace ardentis {
namespace {

using nlohmann::json;

// Builds the value the way nlohmann's own DOM reader does (the last of repeated keys wins),
// but stops at the first container past the depth limit or the first value past the budget,
// before it is allocated.
class BoundedBuilder final : public nlohmann::json_sax<json> {
  public:
    BoundedBuilder(json& root, const JsonLimits& limits) : m_root(root), m_limits(limits) {}

    const std::string& fault() const { return m_fault; }

    bool null() override { return add(json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return add(json(value)) != nullptr;
    }
    bool string(string_t& value) override { return add(json(std::move(value))) != nullptr; }
    bool binary(binary_t& /*value*/) override {
        m_fault = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t /*elements*/) override { return open(json::object()); }
    // A key uses up budget of its own: {"a":1} costs three, for the object, the key and the
    // number.
    bool key(string_t& key) override {
        if (!count()) {
            return false;
        }
        json& object = *m_stack.back();
        // Tested before `operator[]`, which would itself insert the key.
        if (m_limits.refuse_repeated_keys && object.contains(key)) {
            m_fault =
                "repeated key " + json(key).dump(-1, ' ', false, json::error_handler_t::replace);
            return false;
        }
        // Finds the earlier member or creates a null one; the next `add` overwrites it, so the
        // last of repeated keys wins.
        m_slot = &object[std::move(key)];
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) override { return open(json::array()); }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override {
        // nlohmann's messages start with "[json.exception.parse_error.101] "; the user needs
        // only the rest, which names the line and column.
        std::string_view what = error.what();
        if (const auto end = what.find("] ");
            what.starts_with('[') && end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        // The message quotes the bytes last read, which may be the invalid UTF-8 at fault.
        m_fault = text::decode_utf8_lossy(what);
        return false;
    }

  private:
    // With a limit of 3 the third value passes and the fourth fails.
    bool count() {
        if (++m_values > m_limits.max_values) {
            m_fault = "too many values: more than " + std::to_string(m_limits.max_values);
            return false;
        }
        return true;
    }

    // Returns where the value now lives, or null once the budget is spent.
    json* add(json&& value) {
        if (!count()) {
            return nullptr;
        }
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json& top = *m_stack.back();
        if (top.is_array()) {
            return &top.emplace_back(std::move(value));
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool open(json&& container) {
        // Checked before placing: with a depth limit of 2, [[1]] passes and the third bracket of
        // [[[1]]] fails.
        if (m_stack.size() >= m_limits.max_depth) {
            m_fault =
                "nesting too deep: more than " + std::to_string(m_limits.max_depth) + " levels";
            return false;
        }
        json* placed = add(std::move(container));
        if (placed == nullptr) {
            return false;
        }
        m_stack.push_back(placed);
        return true;
    }

    json& m_root;
    const JsonLimits& m_limits;
    // The containers still open, outermost first. Growing an array may move its elements, but it
    // grows only while on top, when none of its children is on the stack.
    std::vector<json*> m_stack;
    // Set by `key` and used by the value right after it. A nested object changes it only once that
    // object has been placed.
    json* m_slot = nullptr;
    std::size_t m_values = 0;
    std::string m_fault;
};

std::string nul_fault(std::string_view text, std::size_t at) {
    const std::string_view before = text.substr(0, at);
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": unexpected NUL byte";
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const JsonLimits& limits) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(nul_fault(text, nul));
    }
    json root;
    BoundedBuilder builder(root, limits);
    bool complete = false;
    try {
        // Syntax faults come back as false through `parse_error`; an exception here means that
        // memory ran out.
        complete = json::sax_parse(text, &builder);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
    if (!complete) {
        return std::unexpected(builder.fault());
    }
    return root;
}

}  // namespace ardentis
