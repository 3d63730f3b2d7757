"""Build-time generator: writes the program's table of commands, commands/contract.hpp, from the
service's commands.json and the header's text around it (src/commands/contract.hpp.in).

    contract_header.py <commands.json> <contract.hpp.in> <output.hpp>

The template names what the file gives with @ARGUMENT_FAULT@, @WAIVER_ITEMS@ and @COMMAND_ROWS@;
each must appear exactly once. A row whose argument or record the program has no name for is an
error, not a guess.
"""

import json
import sys

# The program's name of each argument and record the file may give.
ARGUMENTS = {
    "none": "none",
    "name": "product_name",
    "page": "log_page",
    "format": "report_format",
    "anchor": "log_anchor",
    "waiver": "waiver",
    "waiverId": "waiver_id",
    "entry": "log_entry",
}
RECORDS = {
    "SecurityState": "security_state",
    "ActionLog[]": "action_logs",
    "LogVerification": "log_verification",
    "ExportedReport": "exported_report",
}
PLACEHOLDERS = ("@ARGUMENT_FAULT@", "@WAIVER_ITEMS@", "@COMMAND_ROWS@")
INDENT = "    "


class ContractError(Exception):
    pass


def cpp_string(text: str) -> str:
    """A C++ string literal of `text`, UTF-8 as it stands; control characters as octal escapes,
    which, unlike hex ones, end after three digits whatever follows."""
    out = []
    for char in text:
        if char in '"\\':
            out.append("\\" + char)
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append("\\%03o" % ord(char))
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def named(table: dict, value: str, what: str, command: str) -> str:
    if value not in table:
        raise ContractError(f"{command}: the program has no {what} {value!r}")
    return table[value]


def command_row(row: dict) -> str:
    command = row["command"]
    fields = [
        ("name", cpp_string(command)),
        ("argument", "Argument::" + named(ARGUMENTS, row["argument"], "argument", command)),
        ("record", "Record::" + named(RECORDS, row["record"], "record", command)),
        ("conversion_fault", cpp_string(row["conversionFault"])),
    ]
    remediation = row.get("remediation")
    administration = row.get("administration")
    if remediation is not None and administration is not None:
        raise ContractError(f"{command}: both a remediation and an administration")
    if remediation is not None:
        fields.append(("item", cpp_string(remediation["item"])))
        fields.append(("action", cpp_string(remediation["action"])))
    elif administration is not None:
        fields.append(("action", cpp_string(administration["action"])))
    fields.append(("summary", cpp_string(row["summary"])))
    if administration is not None:
        fields.append(("administers", "true"))
    inner = INDENT * 2
    body = ",\n".join(f"{inner}.{name} = {value}" for name, value in fields)
    return f"{INDENT}CommandRow{{\n{body},\n{INDENT}}},"


def generate(contract: dict, template: str) -> str:
    rows = contract["commands"]
    names = [row["command"] for row in rows]
    if len(set(names)) != len(names):
        raise ContractError("a command is named twice")
    items = [row["remediation"]["item"] for row in rows if "remediation" in row]
    if len(set(items)) != len(items):
        raise ContractError("a compliance item has two remediations")
    for placeholder in PLACEHOLDERS:
        if template.count(placeholder) != 1:
            raise ContractError(f"the template must name {placeholder} once")
    text = template.replace("@ARGUMENT_FAULT@", cpp_string(contract["argumentFault"]))
    text = text.replace("@WAIVER_ITEMS@", ", ".join(cpp_string(item) for item in items))
    return text.replace("@COMMAND_ROWS@", "\n".join(command_row(row) for row in rows))


def main(argv: list) -> int:
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    _, contract_path, template_path, output_path = argv
    try:
        with open(contract_path, encoding="utf-8") as source:
            contract = json.load(source)
        with open(template_path, encoding="utf-8") as source:
            template = source.read()
        text = generate(contract, template)
    except KeyError as error:
        print(f"contract_header.py: {contract_path}: a row lacks the key {error}", file=sys.stderr)
        return 1
    except (OSError, ValueError, ContractError) as error:
        print(f"contract_header.py: {error}", file=sys.stderr)
        return 1
    with open(output_path, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
